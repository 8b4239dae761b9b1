#include "collectors/tool_failure_report.h"
#include "daemon/collection_loop.h"
#include "daemon/command_line.h"
#include "daemon/config.h"
#include "daemon/self_metrics.h"
#include "exporters/influx/influx_line.h"
#include "exporters/prometheus_text.h"
#include "log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tarn {
namespace {

// The config as text: the general keys, or with `influx` the [influx] output's own.
std::string shown(const ConfigResult& result, bool influx = false) {
    if (!result.config)
        return "error " + std::to_string(result.error.parse_error);
    const DaemonConfig& c = *result.config;
    return influx ? fmt::format("{}|{}|{:d}|{}|{}|{}|{}|{}|{:d}", c.influx_batch_size,
                                c.influx_buffer_limit, c.influx_gzip, c.influx_token, c.influx_org,
                                c.influx_bucket, c.influx_retention_policy, c.influx_ca_file,
                                c.influx_insecure_skip_verify)
                  : fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", c.prometheus_enabled,
                                c.listen_address, c.metrics_prefix, c.influx_enabled, c.influx_user,
                                c.influx_password, c.influx_url, c.influx_database,
                                c.interval_seconds, c.web_config_file, c.prometheus_gzip);
}

// Each row: the config text, what it reads as, the lines it logs (each ending in '|', the path as
// F; Influx on without a url: e2e.test_dump's -t). No line may show the secret S3CRET.
void check_config(const std::vector<std::tuple<std::string, std::string, std::string>>& cases,
                  bool influx) {
    const std::string path = "/tmp/tarn-config-test." + std::to_string(::getpid());
    const std::string no_url =
        "[influx] is enabled without a url: every post will fail until url is set|";
    for (const auto& [text, expected, logged] : cases) {
        std::ofstream(path, std::ios::binary) << text;
        LogCapture log(spdlog::level::warn);
        EXPECT_EQ(shown(load_config(path), influx), expected) << text;
        std::string warnings = log.text();
        EXPECT_EQ(warnings.find("S3CRET"), std::string::npos) << warnings;
        std::replace(warnings.begin(), warnings.end(), '\n', '|');
        for (std::size_t at; (at = warnings.find(path)) != std::string::npos;)
            warnings.replace(at, path.size(), "F");
        if (const std::size_t at = warnings.find(no_url); at != std::string::npos)
            warnings.erase(at, no_url.size());
        EXPECT_EQ(warnings, logged) << text;
    }
    std::remove(path.c_str());
}

// What each text reads as (error 0: a value refused) and what it logs. A typo or a malformed value
// keeps the default, and says so once.
TEST(ConfigTest, KeysDefaultsWarningsAndRefusals) {
    const std::string d = "true|127.0.0.1:9273|tarn_vm|true|||||"; // up to the interval
    const std::string quoted = "the value is wrapped in quotes, which are kept as part of it; "
                               "write it without them|";
    const std::string boolean = "is not a boolean (true/false, yes/no, on/off, 1/0); using true|";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", d + "10||true", ""},
        // Comments are no keys; a line indented below an unknown section's key is not read.
        {"[Prometheus]\nEnabled = no\nLISTEN = [::1]:1\nmetrics_PREFIX = a:b_C9\n[INFLUX]\n"
         "enabled=off\nuser = u:@/\npassword = p w\nurl = h:8086\n; database = a\ndatabase = db\n"
         "#database = d\ninterval = 3\n[x]\nenabled=0\n  z\n",
         "false|[::1]:1|a:b_C9|false|u:@/|p w|h:8086|db|3||true",
         "F: unknown section [x] ignored|"},
        {"[prometheus]\nlisten =\ngzip = off\nweb_config_file = w.yml\n",
         "true||tarn_vm|true|||||10|/tmp/w.yml|false", ""}, // beside the config file
        {"[influx]\ninterval = 0x1e\n[prometheus]\nenabled = On\n", d + "30||true",
         "[influx] interval = 0x1e is read as hexadecimal: 30 s|"},
        {"[influx]\ninterval = 0", d + "1||true",
         "interval=0 is invalid (must be >= 1s); clamping to 1|"},
        {"[influx]\ninterval = 99999999999", d + "2147483647||true", ""},
        {"[influx]\ninterval = 15s\n", d + "15||true",
         "[influx] interval = '15s' is not a whole number; using 15|"},
        {"[influx]\ninterval = abc\n", d + "10||true",
         "[influx] interval = 'abc' is not a whole number; using 10|"},
        {"[prometheus]\nenabled = true\nthis line is bad\n[influx\n", "error 3",
         "Cannot parse config F (error=3)|"},
        {"[influx]\nbatchsize = 5\nBatchSize = 6\n[Extra]\na = 1\nb = 2\n", d + "10||true",
         "F: unknown key [influx] batchsize ignored|F: unknown section [extra] ignored|"},
        {"[prometheus]\nenabled = maybe\n[influx]\nenabled =\n", d + "10||true",
         "[prometheus] enabled = 'maybe' " + boolean + "[influx] enabled = '' " + boolean},
        {"[prometheus]\nmetrics_prefix = 1abc\n", "error 0",
         "metrics_prefix '1abc' is not a valid metric name start: it must not begin with a digit|"},
        {"[prometheus]\nmetrics_prefix = my-prefix\n", "error 0",
         "metrics_prefix 'my-prefix' is not a valid metric name start: only letters, digits, '_' "
         "and ':' are allowed|"},
        {"[influx]\nuser = t@r:S3CRET\n", "error 0",
         "[influx] user contains ':', which HTTP Basic authentication cannot carry|"},
        // The reader would join a repeated key's values, or an indented line and the value above,
        // and read the rest of a long line as a line: all named in one run (not comments, nor
        // unknown keys, whose values are not used).
        {"\xEF\xBB\xBF[influx]\ndatabase = a\n[prometheus]\n[Influx]\nDATABASE = b\n"
         "; comment\nuser = c\nuser = d\n\n   ; x\n  password = S3CRET\n  url = h\n[influx]\n"
         "  timeout = 5\n#" +
             std::string(199, '=') + "\n" + std::string(198, ' ') +
             "url=S3CRET\n  \tenabled=false\nnot read = x\n  ca_file = S3CRET\n" +
             std::string("bad\0x = 1\n", 10),
         "error 0",
         "F:5: [influx] database given twice (first on line 2)|F:8: [influx] user given twice "
         "(first on line 7)|F:8: [influx] user: line 11 begins with white space, so the reader "
         "adds it to this value; remove the indentation|F:15: the line is 200 bytes long, more "
         "than the 199 the reader takes whole (it would read the rest as a line of its own): "
         "shorten it|F:16: the line is 208 bytes long, more than the 199 the reader takes whole "
         "(it would read the rest as a line of its own): shorten it|F:14: [influx] timeout: line "
         "17 begins with white space, so the reader adds it to this value; remove the "
         "indentation|F:20: the line holds a NUL byte, where the reader would end it|"},
        {"[influx]\nuser = 'u'\npassword = \"p\"\ndatabase = \"d'\n",
         "true|127.0.0.1:9273|tarn_vm|true|'u'|\"p\"||\"d'|10||true",
         "[influx] user: " + quoted + "[influx] password: " + quoted},
    };
    check_config(cases, false); // a missing file or a directory: e2e.test_dump's command lines
}

// The [influx] output keys: what they read as, which values are refused (error 0) or clamped, and
// the one line that says so; checked only while Influx is enabled.
TEST(ConfigTest, InfluxOutputKeys) {
    const TempDir dir; // a PEM file without a certificate; those with one: e2e.test_influx_output
    const std::string& key = dir.file;
    std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\n";
    const std::string https = "[influx]\nurl = https://h\n";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "1|0|0||||||0", ""},
        {"[influx]\nbatch_size = 0\n", "error 0",
         "[influx] batch_size = 0 is invalid: it must be at least 1 line|"},
        {"[influx]\nbatch_size = 100001\n", "100000|0|0||||||0",
         "batch_size=100001 is too large (at most 100000 lines); clamping to 100000|"},
        {"[influx]\nbuffer_limit = -1\n", "error 0",
         "[influx] buffer_limit = -1 is invalid: it must be 0 (no buffer) or more lines|"},
        {"[influx]\nbuffer_limit = 99999999999\n", "1|1000000|0||||||0",
         "buffer_limit=2147483647 is too large (at most 1000000 lines); clamping to 1000000|"},
        {"[influx]\nbuffer_file = /tmp/b.sqlite\n", "1|0|0||||||0",
         "[influx] buffer_file is used only with a buffer_limit above 0; ignored|"},
        {"[influx]\nbuffer_limit = 9\nbuffer_file = /none/b\n", "error 0",
         "[influx] buffer_file = '/none/b': the folder '/none' does not exist|"},
        {"[influx]\nbuffer_limit = 9\nbuffer_file = /tmp\n", "error 0",
         "[influx] buffer_file = '/tmp' is not a regular file|"},
        {"[influx]\nenabled = no\nbatch_size = 0\nbuffer_limit = -1\nbuffer_file = /none/b\n"
         "token = t\nurl = ftp://h\n",
         "0|-1|0|t|||||0", ""},
        {"[influx]\ntimeout = 0\n", "error 0",
         "[influx] timeout = 0 is invalid: it must be 1 to 60 seconds|"},
        {"[influx]\ntimeout = 61\n", "error 0",
         "[influx] timeout = 61 is invalid: it must be 1 to 60 seconds|"},
        {"[influx]\ntoken = t\norg = o\n", "error 0",
         "[influx] token is set but bucket is empty: the v2 write API needs a bucket|"},
        {"[influx]\ntoken = t\nbucket = b\norg = o\nuser = u\ndatabase = d\n", "1|0|0|t|o|b|||0",
         "[influx] token is set, so user, database are not used|"},
        {"[influx]\nbucket = b\n", "1|0|0|||b|||0",
         "[influx] org and bucket are used only with a token; ignored|"},
        {"[influx]\ntoken = S3CRET\x01b\nbucket = b\npassword = S3CRET\n", "error 0",
         "[influx] token contains a control character, which an HTTP header cannot carry|"},
        {https + "ca_file = " + key + "\n", "error 0",
         "[influx] ca_file '" + key + "' holds no PEM certificate|"},
        {"[influx]\nca_file = /none\n", "1|0|0|||||/none|0",
         "[influx] ca_file is used only with an https:// url; ignored|"},
        {https + "insecure_skip_verify = yes\n", "1|0|0||||||1",
         "[influx] insecure_skip_verify = true: the InfluxDB server's certificate and host name "
         "are not verified|"},
        {"[influx]\ninsecure_skip_verify = yes\n", "1|0|0||||||1",
         "[influx] insecure_skip_verify is used only with an https:// url; ignored|"},
    };
    check_config(cases, true);
}

TEST(CommandLineTest, SizesOptionsAndEndingActions) {
    const std::vector<std::pair<std::string, std::uint64_t>> sizes = {
        {"4k", 4096}, {"10M", 10485760}, {"17179869184G", 0}, {"10MB", 0}, {"0", 0}};
    for (const auto& [text, expected] : sizes)
        EXPECT_EQ(parse_size(text), expected) << "'" << text << "'";

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "/usr/local/etc/tarn-node.conf /var/log/tarn_vm_perfdata.log 10485760 000"},
        {{"-c", "/a", "--config=/b", "-p", "-i", "--log-file", "/l", "--log-size=4K", "--log-size",
          "4096", "operand", "-t"},
         "/b /l 4096 111"},
        {{"--check-config"},
         "/usr/local/etc/tarn-node.conf /var/log/tarn_vm_perfdata.log 10485760 001"},
        {{"-v", "-x"}, "exit 0 0 "}, // ending actions take effect at once
        {{"-x", "-v"}, "exit 1 0 Invalid command line option"},
        // An error is told once the whole line is read: a -t after it asks for stderr.
        {{"--log-size", "4095", "-t", "-h", "--log-size", "1"},
         "exit 1 1 Invalid --log-size value: 4095; minimum is 4096 bytes"},
    };
    for (const auto& [words, expected] : cases) {
        std::vector<std::string> args = {"tarn-vm-perfdata"};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto [o, status, error, help] =
            parse_command_line(static_cast<int>(args.size()), argv.data());
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status
                      ? fmt::format("exit {} {:d} {}", *status, o.check_config, error)
                      : fmt::format("{} {} {} {:d}{:d}{:d}", o.config_path, o.log_file, o.log_size,
                                    o.dump_prometheus, o.dump_influx, o.check_config),
                  expected)
            << ::testing::PrintToString(words);
    }
}

// Feeds in turn, each with its failed tool runs as "tool cause vm": what the log says after it.
TEST(ToolFailureReportTest, OneLineWhenTheFailingPairsChange) {
    const std::vector<std::pair<std::string, std::string>> feeds = {
        {"", ""},
        {"rctl 3 30, bhyvectl 1 12, rctl 3 7, rctl 3 30",
         "W host tools failing: rctl exit status for 2 VMs (7, 30); bhyvectl time-out for 1 VM "
         "(12)"},
        {"rctl 3 8, bhyvectl 1 12", ""}, // other VMs, the same pairs
        {"rctl 3 1, rctl 3 2, rctl 3 3, rctl 3 4, rctl 3 5, rctl 3 6, bhyvectl 1 9", ""},
        {"rctl 3 1, rctl 3 2, rctl 3 3, rctl 3 4, rctl 3 5, rctl 3 6, bhyvectl 4 9",
         "W host tools failing: rctl exit status for 6 VMs (1, 2, 3, 4, 5, ...); bhyvectl killed "
         "by a signal for 1 VM (9)"},
        {"rctl 3 1, bhyvectl 4 2, bhyvectl 2 2, bhyvectl 5 3",
         "W host tools failing: bhyvectl output over its limit for 1 VM (2); bhyvectl killed by "
         "a signal for 1 VM (2); bhyvectl not executable for 1 VM (3); rctl exit status for 1 VM "
         "(1)"},
        {"", "I host tools working again"},
        {"", ""},
    };
    ToolFailureReport report;
    for (const auto& [feed, expected] : feeds) {
        std::vector<ToolFailureEvent> events;
        std::istringstream words(feed);
        for (std::string tool, comma; words >> tool;) {
            int cause = 0, vm = 0;
            words >> cause >> vm >> comma;
            events.push_back({tool, static_cast<ToolFailure>(cause), vm});
        }
        const auto line = report.after_feed(events);
        EXPECT_EQ(line ? (line->warning ? "W " : "I ") + line->text : "", expected) << feed;
    }
}

// A feed of four samples on a fake clock: collecting takes feed_us, each post post_us, each
// sleep its length. Log messages and posts go to one stream in the order they happen.
struct FakeFeed {
    std::vector<InfluxAnswer> results; // of each post in turn; accepted past the end
    int stop_at_post;                  // the run flag is cleared during this post (from 1)
    std::int64_t feed_us, post_us;
    int stop_at_slice = 0; // the run flag is cleared during this sleep slice (from 1)
    std::int64_t now_ns = 0, slept_us = 0, slices = 0, longest_slice_us = 0;
    std::size_t posts = 0, timestamps = 0, lines = 0;
    RunFlag flag{1};
    LogCapture log{};
    std::string bodies{};                 // per post, the feed number of each line, and a space
    std::vector<std::int64_t> timeouts{}; // of each post
    MetricStore store{"p"};
    FeedHooks hooks = make_hooks();

    FeedHooks make_hooks() {
        FeedHooks h;
        h.collect = [this] {
            now_ns += feed_us * 1000;
            return std::vector<MetricSample>(4, MetricSample("m").add_gauge("g", 1));
        };
        h.timestamp = [this] { return std::to_string(++timestamps); };
        h.line = [this](const MetricSample& sample, const std::string& timestamp) {
            ++lines;
            return influx_line(sample, timestamp);
        };
        h.post = [this](const std::string& body, std::int64_t timeout_ms) {
            log.stream << "post " << body << "\n";
            std::istringstream lines(body);
            for (std::string line; std::getline(lines, line);)
                bodies += line.substr(line.rfind(' ') + 1);
            bodies += ' ';
            timeouts.push_back(timeout_ms);
            const bool timed_out = post_us > timeout_ms * 1000; // the writer's time-out
            now_ns += (timed_out ? timeout_ms * 1000 : post_us) * 1000;
            if (static_cast<int>(++posts) == stop_at_post)
                flag.store(0);
            return timed_out                 ? InfluxAnswer{0, "Timeout was reached"}
                   : posts <= results.size() ? results[posts - 1]
                                             : InfluxAnswer{204};
        };
        h.monotonic_ns = [this] { return now_ns; };
        h.sleep_us = [this](std::int64_t us) {
            slept_us += us, ++slices, longest_slice_us = std::max(longest_slice_us, us);
            now_ns += us * 1000;
            if (slices == stop_at_slice)
                flag.store(0);
        };
        return h;
    }

    // The stream as one letter per event: L a logged line, P a post, O an overrun, E an error.
    std::string events() const {
        std::string letters;
        std::istringstream in(log.text());
        for (std::string event; std::getline(in, event);)
            letters += event.starts_with("[influx] m g=1 ") ? 'L'
                       : event.starts_with("post m g=1 ")   ? 'P'
                       : event.starts_with("Feed took ")    ? 'O'
                                                            : 'E';
        return letters;
    }
};

// Each feed sleeps what is left of its interval in slices of at most a second, testing the run
// flag before each; a feed of the whole interval or more is an overrun and does not sleep. Without
// an answer the rest of the feed is skipped (one error line) and the next feed tries again. What
// is on decides what a feed builds, logs, posts and stores; each line is logged just before its
// post, and the timestamp is taken every feed.
TEST(CollectionLoopTest, PostingAndSleepingOfFeeds) {
    const InfluxAnswer none{0};
    struct Case {
        std::string on; // p Prometheus, i Influx, d the dump, w a writer to post with
        std::vector<InfluxAnswer> results;
        int stop_at_post;
        std::int64_t feed_us, post_us;
        std::vector<std::size_t> posted; // per feed
        std::int64_t slept_us, slices;   // over all feeds
        std::string events;
        int stop_at_slice = 0;
    };
    const std::vector<Case> cases = {
        {"piw", {}, 0, 2'500'000, 1000, {4}, 7'496'000, 8, "PPPP"},
        {"piw", {}, 0, 2'500'000, 1000, {4}, 3'000'000, 3, "PPPP", 3},
        {"piw", {}, 0, 9'996'000, 1000, {4}, 0, 0, "PPPPO"}, // exactly the interval
        {"piw", {}, 0, 9'995'999, 1000, {4}, 1, 1, "PPPP"},
        {"piw", {none}, 0, 0, 1000, {1, 4}, 19'995'000, 20, "PEPPPPE"},
        {"pidw", {}, 0, 0, 0, {4}, 10'000'000, 10, "LPLPLPLP"},
        {"d", {}, 0, 0, 0, {0}, 10'000'000, 10, "LLLL"},
        {"iw", {}, 0, 0, 0, {4}, 10'000'000, 10, "PPPP"},
        {"pw", {}, 0, 0, 0, {0}, 10'000'000, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on + " " + std::to_string(c.feed_us));
        const auto on = [&](char what) { return c.on.find(what) != std::string::npos; };
        const CollectionSettings settings{"h", 0, 10, on('p'), on('i'), on('d')};
        FakeFeed feed{c.results, c.stop_at_post, c.feed_us, c.post_us, c.stop_at_slice};
        if (!on('w'))
            feed.hooks.post = nullptr; // as without an InfluxWriter
        InfluxBatcher influx(1, 0);
        std::vector<std::size_t> posted;
        for (std::size_t before = 0; posted.size() < c.posted.size(); before = feed.posts) {
            run_cycle(settings, feed.store, feed.hooks, influx, feed.flag);
            posted.push_back(feed.posts - before);
        }
        const std::size_t feeds = c.posted.size();
        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(feed.slept_us, c.slept_us);
        EXPECT_EQ(feed.slices, c.slices);
        EXPECT_EQ(feed.events(), c.events);
        EXPECT_LE(feed.longest_slice_us, 1'000'000);
        EXPECT_EQ(feed.lines, on('i') || on('d') ? 4 * feeds : 0);
        EXPECT_EQ(feed.timestamps, feeds);
        EXPECT_EQ(feed.store.generation(), on('p') ? feeds : 0);
        EXPECT_EQ(on('p') ? feed.store.snapshot()->size() : 4u, 4u); // whatever the posts did
    }
    RunFlag stopped{0};
    MetricStore store("p");
    run_collection_loop(CollectionSettings{"h", 0, 10, true, true}, store, nullptr, nullptr,
                        stopped);
    EXPECT_EQ(store.generation(), 0u); // the flag is tested before the first feed
}

// Feeds of four lines (each carrying its feed's number as timestamp) posted in batches; with a
// buffer, what was not delivered goes first at the next feed, the oldest dropped over the limit,
// and at exit the rest is tried within two seconds. Every POST (each half of one too large too)
// keeps to the stop and gets at most the time left; one timed out there is not confirmed. One
// error line per feed counts what was lost and the POST messages held back.
TEST(CollectionLoopTest, BatchesBufferAndTheLastAttemptAtExit) {
    const InfluxAnswer ok{204}, refused{400, "bad"}, busy{503}, none{0}, large{413};
    const InfluxAnswer unauthorized{401, "", false, PostCut::none, "Influx HTTP error: 401"};
    struct Case {
        std::size_t batch_size, buffer_limit;
        int feeds, stop_at_post;
        std::vector<InfluxAnswer> results;
        std::int64_t post_us;
        std::string bodies;
        std::string counters; // sent refused not_sent dropped_buffer_full dropped_at_exit
        std::string log;
        std::int64_t last_timeout_ms = 5000; // the last post's, at most what was left
    };
    const std::string interval = "Influx posting used the whole interval; ";
    // clang-format off
    const std::vector<Case> cases = {
        {2, 0, 3, 0, {ok, refused, busy, none}, 1000, "11 11 22 22 33 33 ", "6 2 4 0 0",
         "InfluxDB refused 2 lines of this feed (400: bad)\nInfluxDB answered 503; 2 lines dropped\n"
         "Influx unreachable; skipped 2 lines of this feed\n"},
        {1, 0, 1, 0, {}, 4'000'000, "1 1 1 ", "2 0 2 0 0", interval + "skipped 2 lines of this feed\n", 2000},
        {4, 0, 1, 0, {large, large, large}, 4'000'000, "1111 11 1 ", "0 0 4 0 0", interval + "skipped 4 lines of this feed\n", 2000},
        {1, 0, 1, 1, {}, 1000, "1 ", "1 0 3 0 0", "Influx posting ended by the stop; skipped 3 lines of this feed\n"},
        {1, 0, 2, 0, std::vector<InfluxAnswer>(8, unauthorized), 1000, "1 1 1 1 2 2 2 2 ", "0 0 8 0 0",
         "Influx HTTP error: 401\nInfluxDB answered 401; 4 lines dropped (3 more like it in this feed)\n"
         "InfluxDB answered 401; 4 lines dropped (4 more like it in this feed)\n"},
        {8, 6, 3, 0, {none, none}, 1000, "1111 11112222 11222233 33 ", "10 0 0 2 0",
         "Influx unreachable; 4 lines kept in the buffer\nInflux buffer over its limit of 6 lines; "
         "dropped the 2 oldest\nInflux unreachable; 6 lines kept in the buffer\n"},
        {1, 100, 2, 0, {}, 4'000'000, "1 1 1 1 1 2 2 ", "4 0 0 0 4", interval + "2 lines kept in the buffer\n"
         + interval + "4 lines kept in the buffer\nInflux buffer: 1 lines not confirmed before exit\n"
         "Influx buffer: 3 lines not sent before exit\n", 2000},
        {1, 100, 1, 2, {}, 1'500'000, "1 1 1 1 ", "3 0 0 0 1", "Influx buffer: 1 lines not confirmed before exit\n", 500},
        {4, 100, 1, 1, {large, large, large}, 1'000'000, "1111 1111 11 ", "0 0 0 0 4",
         "Influx buffer: 4 lines not sent before exit\n", 1000},
    };
    // clang-format on
    for (const Case& c : cases) {
        FakeFeed feed{c.results, c.stop_at_post, 0, c.post_us};
        const CollectionSettings settings{"h",   0,     10,           false,          true,
                                          false, false, c.batch_size, c.buffer_limit, 5000};
        InfluxBatcher influx(c.batch_size, c.buffer_limit);
        LogCapture log(spdlog::level::warn);
        for (int n = 0; n < c.feeds && running(feed.flag); ++n)
            run_cycle(settings, feed.store, feed.hooks, influx, feed.flag);
        feed.flag.store(0);
        send_buffered_at_exit(influx, feed.hooks);
        const InfluxCounters n = influx.counters();
        EXPECT_EQ(feed.bodies, c.bodies) << c.bodies;
        EXPECT_EQ(fmt::format("{} {} {} {} {}", n.sent, n.refused, n.not_sent,
                              n.dropped_buffer_full, n.dropped_at_exit),
                  c.counters)
            << c.bodies;
        EXPECT_EQ(n.buffered, 0u);
        EXPECT_EQ(log.text(), c.log) << c.bodies;
        EXPECT_EQ(feed.timeouts.back(), c.last_timeout_ms) << c.bodies;
    }
}

// The feed's own figures, when asked for, join the scrape after every collected sample, and
// never the Influx lines (off, the scrape equals the dump: e2e.test_daemon).
TEST(SelfMetricsTest, FeedFiguresJoinOnlyTheScrape) {
    FakeFeed feed{{}, 0, 1'500'000, 1000};
    const CollectionSettings settings{"h", 0, 10, true, true, false, true};
    feed.hooks.timestamp = [] { return std::string("1700000000000042000"); };
    std::size_t lines = 0;
    // The first line is refused, the last unanswered: the second feed's scrape tells the first's.
    feed.hooks.post = [&](const std::string&, std::int64_t) {
        ++lines;
        return InfluxAnswer{lines == 1 ? 400 : lines == 4 ? 0 : 204};
    };
    InfluxBatcher influx(1, 0);
    run_cycle(settings, feed.store, feed.hooks, influx, feed.flag);
    run_cycle(settings, feed.store, feed.hooks, influx, feed.flag);
    EXPECT_EQ(lines, 8u);
    const std::string document = render_prometheus(feed.store);
    const std::string collected =
        render_prometheus(std::vector<MetricSample>(4, MetricSample("m").add_gauge("g", 1)), "p");
    EXPECT_EQ(document.substr(0, collected.size()), collected);
    const std::vector<std::string> own = {
        "p_exporter_influx_lines_sent_total{hostname=\"h\"} 2\n",
        "p_exporter_influx_lines_refused_total{hostname=\"h\"} 1\n",
        "p_exporter_influx_lines_dropped_total{reason=\"no_buffer\",hostname=\"h\"} 1\n",
        "p_exporter_influx_lines_dropped_total{reason=\"buffer_full\",hostname=\"h\"} 0\n",
        "p_exporter_influx_lines_buffered{hostname=\"h\"} 0\n",
        "p_exporter_influx_buffer_limit_lines{hostname=\"h\"} 0\n"};
    for (const std::string& line : own)
        EXPECT_NE(document.find(line), std::string::npos) << line;
    EXPECT_EQ(unix_seconds_text("5000"), "0.000005");
}

} // namespace
} // namespace tarn
