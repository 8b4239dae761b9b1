#pragma once

#include <string>
#include <vector>

namespace tarn {

// Percent-encodes everything but the unreserved characters, so that a credential or a query value
// holding '@', ':', '/', '&' or a space cannot change the host, path or query of the write URL.
std::string percent_encode(const std::string& text);

// The [influx] settings that decide where and how the lines are written.
struct InfluxTarget {
    std::string user;
    std::string password;
    std::string url; // [http:// or https://]HOST[:PORT][/PATH], PATH a prefix of the write path
    std::string database;
    std::string retention_policy;
    std::string token; // set: the v2 write API with org and bucket instead of the 1.x one
    std::string org;
    std::string bucket;
    bool batched = false; // several lines per POST
    bool gzip = false;
    std::string ca_file; // empty: the system's certificate store
    bool insecure_skip_verify = false;
};

// none: the text names no scheme ("host:8086"); other: one that is neither http nor https.
enum class UrlScheme { none, http, https, other };

// The scheme `url` begins with ("NAME://"), without regard to case.
UrlScheme url_scheme(const std::string& url);

// Why `url` cannot name an InfluxDB server, or empty when it can: [http:// or https://]HOST
// [:PORT][/PATH], HOST a name, an IPv4 address or an IPv6 one in brackets, PORT 1 to 65535, PATH
// a prefix of the write path; no user info, query, fragment, whitespace, quotes or ';'.
std::string url_problem(const std::string& url);

// `url` with any user info (up to its last '@') shown as "***", for messages: it may hold a
// password.
std::string url_for_messages(const std::string& url);

// What every POST carries, built once.
struct InfluxEndpoint {
    std::string write_url;
    std::vector<std::string> headers; // besides libcurl's own; none for the plain 1.x write
    bool gzip = false;
    std::string ca_file;
    bool verify_tls = true;
};

// Without a token: SCHEME://USER:PASSWORD@HOST/write?db=DATABASE[&rp=RP], which is the plain
// write of old when the url names no scheme; with one: SCHEME://HOST/api/v2/write?[org=ORG&]
// bucket=BUCKET&precision=ns and "Authorization: Token TOKEN", without user or password. Every
// credential and query value is percent-encoded.
InfluxEndpoint influx_endpoint(const InfluxTarget& target);

} // namespace tarn
