"""The one-shot scrape (--dump-prometheus-metrics) of a simulated host, compared whole with one
written out from the fixtures, host tools failing and never answering among its VMs; the kernel
settings it reads; the command line, -t and their exit statuses. (The memory of the largest
objects is bench/largest_objects.py's.) Root only (private namespaces)."""
import contextlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import fixture as fx
from fixture import HOST as H, simhost

# Per measurement, its fields in order as "field:exposed name" (the same when no colon).
FAMILIES = [
    ("host_cpu_limit", "delay_ms:delay_seconds rate_limit burst_secs:burst_seconds hz"),
    ("bhyve_cpu", "memoryuse vmemoryuse pcpu vm_cpus idle_ticks:idle_ticks_total "
                  "limit_sleeps:limit_sleeps_total vcpu_runtime:vcpu_runtime_total vm_rss vm_wired"),
    ("virtio_blk", "read_bytes:read_bytes_total read_iops:read_iops_total write_bytes:"
                   "write_bytes_total write_iops:write_iops_total trim_bytes:trim_bytes_total "
                   "trim_iops:trim_iops_total limit_mbps:limit_bytes_per_second limit_iops"),
    ("virtio_net", "tx_bytes:tx_bytes_total tx_pps:tx_pps_total rx_bytes:rx_bytes_total rx_pps:"
                   "rx_pps_total tx_limit_mbps:tx_limit_bytes_per_second rx_limit_mbps:"
                   "rx_limit_bytes_per_second tx_drops:tx_drops_total rx_drops:rx_drops_total"),
    ("virtio_balloon", "pages actual errors:errors_total swap_in:swap_in_total swap_out:"
                       "swap_out_total major_faults:major_faults_total minor_faults:"
                       "minor_faults_total free_memory total_memory avail_memory disk_caches"),
]
HOST_SETTINGS = {"kern.hz": 100, "hw.vmm.vcpu_limit.class.1.delay_ms": 250,
                 "hw.vmm.vcpu_limit.class.1.rate_limit": 40,
                 "hw.vmm.vcpu_limit.class.1.burst_secs": 3}


def scrape(rows):
    """rows: {measurement: [(labels, [values in field order])]} -> the whole expected scrape."""
    out = ""
    for measurement, fields in FAMILIES:
        for i, field in enumerate(fields.split() if rows.get(measurement) else []):
            source, _, exposed = field.partition(":")
            name = f"tarn_vm_{measurement}_{exposed or source}"
            kind = "counter" if name.endswith("_total") else "gauge"
            out += f"# HELP {name} {measurement} {source} ({kind})\n# TYPE {name} {kind}\n"
            out += "".join(f"{name}{{{labels}}} {values[i]}\n" for labels, values in
                           rows[measurement])
    return out


def host_row(delay="0.25", rate="40", burst="3", hz=str(simhost.TSC)):
    return (f'hostname="{H}",limit_class="1"', [delay, rate, burst, hz])


def vm_rows(v, rows, stats=None):
    """Adds the expected samples of standard_vm_texts(v) with kern.hz 100 and tsc 2 GHz; stats:
    idle ticks, limit sleeps and runtime when get-stats gives other figures."""
    stats = stats or [30 * v, 7 * v, f"{v / 2:.6f}"]
    rows["bhyve_cpu"].append((f'vm_id="{v}",vdc_id="{v + 100}",hostname="{H}",limit_class="1"',
                              [100 * v, 200 * v, v, 2, *stats, v * 1000000 + 1, 1000 * v]))
    device = f'vm_id="{v}",slot="0",hostname="{H}"'
    rows["virtio_blk"].append((device, [1000 * v, 10 * v, 2000 * v, 20 * v, 0, 0, 12500000, 500]))
    rows["virtio_net"].append((device, [3000 * v, 30 * v, 4000 * v, 40 * v, 12500000, 25000000,
                                        1, 2]))
    rows["virtio_balloon"].append((f'vm_id="{v}",hostname="{H}"', list(range(v, v + 11))))


def test_whole_scrape():
    # VM 5 runs twice (the first process counts), VM 6's devices object claims 1 TiB (sparse:
    # counted as absent, never read into memory), VM 3's rctl fails (its sample stays, the
    # accounting at 0) and VM 4's get-stats never answers (given up after 5 s with everything it
    # started, its counters at 0); samples follow the process table's order.
    with simhost.SimulatedHost(HOST_SETTINGS) as host:
        for v in (3, 4, 5, 6):
            host.add_vm(v)
        host.vm_pids[5] = host.start_process(["bhyve: 5"])
        host.set_tool(5, "rctl", "memoryuse=1\nvmemoryuse=2\npcpu=3\n")
        host.set_tool(3, "rctl", None, status=1)
        host.set_tool(4, "get-stats", "vcpu total runtime 1\n", delay=60)
        os.truncate("/dev/shm/bhyve.vm.6.devices", 1 << 40)
        rows = {"host_cpu_limit": [host_row()], "bhyve_cpu": [], "virtio_blk": [],
                "virtio_net": [], "virtio_balloon": []}
        for v in (3, 4, 5, 6):
            vm_rows(v, rows, [0, 0, "0.000000"] if v == 4 else None)
        rows["bhyve_cpu"][0][1][:3] = [0, 0, 0]
        for name in ("virtio_blk", "virtio_net", "virtio_balloon"):
            rows[name].pop()  # VM 6's
        want = scrape(rows)
        # Run as a supervisor may start it, with SIGCHLD handed down ignored: the host tools'
        # answers must still count.
        proc = fx.dump(sigchld=signal.SIG_IGN)
        assert (proc.returncode, proc.stdout.decode()) == (0, want), (proc.stdout, proc.stderr)
        assert (b"[warning] host tools failing: bhyvectl time-out for 1 VM (4); rctl exit "
                b"status for 1 VM (3)\n") in proc.stderr, proc.stderr
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        assert peak_kib < 512 * 1024, f"peak resident memory {peak_kib} KiB"
        time.sleep(0.2)
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/stat") as f:
                left += re.findall(r"\(sleep\) [^Z]", f.read())
        assert not left, f"the timed-out tool's child lives on: {left}"


def test_kernel_settings():
    # (settings, expected host row, or None: the start fails for want of the TSC rate)
    tsc = "machdep.tsc_freq"
    for settings, row in [({tsc: 2**64 - 1}, host_row("0", "0", "0", str(2**64 - 1))),
                          ({**HOST_SETTINGS, "hw.vmm.vcpu_limit.class.1.delay_ms": "abc",
                            "hw.vmm.vcpu_limit.class.1.rate_limit": 2**31}, host_row("0", "0")),
                          ({tsc: -1}, None), ({tsc: 2**64}, None)]:
        with simhost.SimulatedHost() as host:
            for name, value in settings.items():
                host.set_sysctl(name, value)
            proc = fx.dump()
        assert (proc.returncode, proc.stdout.decode()) == ((1, "") if row is None else (
            0, scrape({"host_cpu_limit": [row]}))), (settings, proc)
        assert (b"[error] Cannot read machdep.tsc_freq\n" in proc.stderr) == (row is None)


def starts(config):
    """Whether a start with this config (in /tmp, as fx.dump's) gets past its checks."""
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as f, tempfile.NamedTemporaryFile() as log:
        f.write(config)
        f.flush()
        with subprocess.Popen([fx.BINARY, "-c", f.name, "--log-file", log.name],
                              stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as proc:
            fx.wait_for(lambda: b"Started, " in log.read() or proc.poll() is not None, 10)
            proc.terminate()
        return b"Started, " in open(log.name, "rb").read()


def test_command_line():
    """Exit statuses and messages of the command line, of -t (which checks what a start would
    refuse without collecting or posting, binding the listen address with port 0 only) and of a
    start that cannot bind; -t says valid exactly when a start gets past its checks, a port held
    by another program aside. No message shows the secret."""
    quiet = "[influx]\nenabled = no\n"
    off = "[prometheus]\nenabled = false\n" + quiet
    work = tempfile.mkdtemp(prefix="tarn-check-")
    # Named files -t refuses without waiting on them: FIFOs, a sparse web config over 1 MiB.
    os.mkfifo(f"{work}/fifo")
    for name, text in (("fifo.yml", "tls_server_config: {cert_file: fifo, key_file: fifo}\n"),
                       ("twice.yml", "rate_limit:\nrate_limit:\n"), ("big.yml", ""),
                       ("dir.yml", "tls_server_config: {cert_file: ., key_file: .}\n"),
                       ("plain.yml", "{}\n")):
        with open(f"{work}/{name}", "w") as f:
            f.write(text)
    os.truncate(f"{work}/big.yml", (1 << 20) + 1)
    web = f"[prometheus]\nweb_config_file = {work}/%s\n" + quiet
    taken = socket.create_server(("127.0.0.1", 0))
    busy = f"[prometheus]\nlisten = 127.0.0.1:{taken.getsockname()[1]}\n" + quiet
    log = ["--log-file", "/dev/stderr"]
    # (config, arguments, status, the texts expected on stdout or stderr)
    cases = [("", ["-h"], 0, b"--dump-prometheus-metrics|--check-config"),
             ("", ["-c", "/tmp", "-p"], 1, b"[error] Cannot parse config /tmp (error=-1)"),
             (busy, log, 1, b"[error] cannot bind to 127.0.0.1:%d: Address already in use\n"
              % taken.getsockname()[1]),
             (off + "intervall = 5\n", ["-p"], 0,
              b"unknown key [influx] intervall|# TYPE tarn_vm_host_cpu_limit_hz gauge\n"),
             # -t: fine (the port in use is not bound), or each kind of refusal, with status 1.
             (busy, ["-t"], 0, b" is valid\n"),
             (off, ["-t", "-i"], 0, b" is valid\n"),
             ("[prometheus]\nlisten = [::]:9273\n[influx]\nenabled = off\ndatabase = 'x'\n",
              ["-t"], 0, b"[warning] listen = [::]:9273 is reachable from other hosts and no "
              b"web_config_file is set: the scrape is served over plain HTTP without a password|"
              b"[warning] [influx] database: the value is wrapped in quotes| is valid\n"),
             ("[Influx]\ndatabase = a\n[prometheus]\n[influx]\nDatabase = b\n", ["-t"], 1,
              b": [influx] database given twice (first on line 2)\n| is not valid\n"),
             ("[prometheus]\nlisten = [::1]:70000\n" + quiet, ["-t"], 1,
              b"[error] invalid listen address '[::1]:70000', the port must be from 1 to 65535"),
             (off, ["-t"], 1, b"[error] Both transports disabled"),
             ("[influx]\nurl = ftp://h\n", ["-t"], 1, b"only http:// and https://"),
             (web % "fifo.yml", ["-t"], 1, b"cannot load the certificate '%s/fifo': a FIFO, not a "
              b"regular file\n" % work.encode()),
             (web % "big.yml", ["-t"], 1, b"(file): cannot read it: larger than the limit of 1 MiB"),
             (web % "twice.yml", ["-t"], 1, b"rate_limit: given twice (lines 1 and 2)\n"),
             (web % "dir.yml", ["-t"], 1, b"a directory, not a regular file"),
             # Beside the config file (in /tmp), wherever the daemon starts.
             (web.replace(work + "/", os.path.basename(work) + "/") % "plain.yml", ["-t"], 0,
              b" is valid\n"),
             ("[prometheus]\nlisten = http://127.0.0.1:9273\n" + quiet, ["-t"], 1,
              b"a URL: write it as ADDR:PORT or [ADDR]:PORT, without 'http://'"),
             ("[prometheus]\nlisten = 192.0.2.10:9273\n" + quiet, ["-t"], 1,
              b"cannot bind to 192.0.2.10:9273: Cannot assign requested address"),
             ("[prometheus]\nlisten = bhyve1.invalid:9273\n" + quiet, ["-t"], 1,
              b"getaddrinfo(bhyve1.invalid:9273): "),
             (quiet, ["-t", "--log-size", "50"], 1, b"Invalid --log-size value: 50"),
             ("[influx]\ninterval = 010\n", ["-t"], 0, b"[warning] [influx] is enabled without a "
              b"url: every post will fail until url is set\n|interval = 010 is read as octal: 8 s"),
             ("[influx]\nurl = http//127.0.0.1:8086\npassword = S3CRET\n", ["-t"], 1,
              b"'//' stands after the host"),
             ("[influx]\nurl = http://tarn:S3CRET@127.0.0.1:8086\n", ["-t"], 1,
              b"url = 'http://***@127.0.0.1:8086' is invalid: credentials belong in user and"),
             (quiet + "timeout = 5\n    [influx]\n    url = http://h\n    password = S3CRET\n",
              ["-t"], 1, b":3: [influx] timeout: line 4 begins with white space, so the reader adds "
              b"it to this value; remove the indentation\n"),
             (quiet + "; " + "x" * 200 + "\n", ["-t"], 1, b":3: the line is 202 bytes long"),
             (f"[prometheus]\nenabled = no\n[influx]\nurl = https://h\nca_file = {work}/fifo\n",
              ["-t"], 1, b"ca_file '%s/fifo' cannot be read: a FIFO, not a regular" % work.encode()),
             ("", ["-t", "-c", "/none"], 1, b"[error] Cannot parse config /none (error=-1)\n|"
              b"[error] Cannot read config /none: No such file or directory\n|"
              b"[error] Configuration /none is not valid\n")]
    try:
        with simhost.SimulatedHost():
            for config, args, status, texts in cases:
                proc = fx.dump(config, args)
                out = proc.stdout + proc.stderr
                assert proc.returncode == status and all(t in out for t in texts.split(b"|")), (
                    args, config, proc)
                assert b"S3CRET" not in out, out
                assert "-t" not in args or proc.stdout == b"", proc  # all on stderr
                if args == ["-t"] and config != busy:
                    assert starts(config) == (status == 0), (config, proc)
    finally:
        taken.close()
        shutil.rmtree(work)


if __name__ == "__main__":
    fx.main([test_whole_scrape, test_kernel_settings, test_command_line])
