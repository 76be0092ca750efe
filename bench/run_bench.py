#!/usr/bin/python3
"""Load benchmark: quarn beside nginx and h2o, on this machine, in one run.

    run_bench.py [--build DIR] [--seed N]

Generates the bench site, saves quarn's HTML of the bench page as the static
servers' copy, starts quarn, nginx and h2o on loopback pinned to CPU 0 and
drives each from CPU 1 with wrk (HTTP/1.1) and h2load (h2c, prior
knowledge). Every row gets a warm-up and BENCH_RUNS measured runs of
BENCH_SECONDS each; the table of medians is printed and written to
DIR/results.md. Nothing here asserts a figure: the targets are reported as
met or missed.

Then the page, the terminal page, the stylesheet and the feed with a matching
If-None-Match (a 304) are fetched at a low rate by a probe, idle and while 8
connections fetch /feed without pause, with quarn on both CPUs (two worker
threads) and on CPU 0 alone (one); with --feed-load-only, only those.

Environment: BENCH_SECONDS (default 5, the feed rows three times that: about
ten minutes in all), BENCH_RUNS (default 3), BENCH_SEED (default 1), BENCH_ROWS
(a regular expression: only the rows whose target it finds, for instance
"stylesheet|picture|file"; the targets that need a missing row are left out).
"""

import argparse
import contextlib
import ctypes
import dataclasses
import datetime
import http.client
import json
import os
import pathlib
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
SERVER_CPU = 0
CLIENT_CPU = 1
BROWSER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/124.0.0.0 Safari/537.36")
CURL_AGENT = "curl/8.5.0"
FORWARDED_FOR = "203.0.113.7"
WRK_CONNECTIONS = 64
H2LOAD_CLIENTS = 16
H2LOAD_STREAMS = 8
# A feed answer takes long enough that 64 of them queued in front of each
# other pass wrk's default timeout of 2 s, and its runs are longer so that
# they gather enough answers for percentiles.
WRK_TIMEOUT = "30s"
FEED_RUN_FACTOR = 3
CLIENT_BOUND = 0.90
SERVER_BUSY = 0.80
SIZE_DRIFT = 0.15
FEW_ANSWERS = 200
IDLE_CPU = 0.02
SETTLE_LIMIT = 120

# Cheap answers while FEED_LOAD_CONNECTIONS connections fetch the feed without
# pause: a probe asks for each in turn every PROBE_INTERVAL seconds.
FEED_LOAD_CONNECTIONS = 8
PROBE_INTERVAL = 0.02
FEED_LOAD_WARMUP = 2
TARGET_UNDER_FEED_TWO_WORKERS = 3.0
TARGET_UNDER_FEED_STATIC_SLACK_MS = 1.0
TARGET_UNDER_FEED_ONE_WORKER = 10.0

TARGET_STYLESHEET_VS_H2O = 1.0
# Static files, per second of server CPU: the goal against each anchor.
TARGET_STATIC_VS_NGINX = 1.0
TARGET_STATIC_VS_H2O = {"http/1.1": 0.7, "h2c": 0.6}
TARGET_FLOOR_FRACTION = 0.7
TARGET_TAIL = 4.0
TARGET_RSS_MB = 32.0

HTTP1 = "http/1.1"
H2C = "h2c"


class Abort(Exception):
    """Stops the bench with a message; the servers are stopped on the way out."""


# ---------- processes ----------

def die_with_parent():
    # A bench killed outright must not leave servers holding their ports.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def pinned(cpu, argv):
    return ["taskset", "-c", str(cpu)] + [str(arg) for arg in argv]


def cpu_seconds(pid):
    """utime + stime of one process, all its threads, in seconds; None once it is gone."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    found = []
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
        with contextlib.suppress(OSError):
            for child in (task / "children").read_text().split():
                found.append(int(child))
                found.extend(descendants(int(child)))
    return found


def tree_cpu_seconds(pid):
    return sum(cpu_seconds(p) or 0.0 for p in [pid] + descendants(pid))


def peak_rss_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return None


def free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


@dataclasses.dataclass
class Server:
    name: str
    process: subprocess.Popen
    ports: dict  # protocol -> port


def start_server(name, argv, ports, log_path, env=None, pin=True):
    with open(log_path, "wb") as log:
        process = subprocess.Popen(pinned(SERVER_CPU, argv) if pin else [str(arg) for arg in argv],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log, env=env, start_new_session=True, preexec_fn=die_with_parent)
    server = Server(name, process, ports)
    deadline = time.monotonic() + 15
    for port in set(ports.values()):
        while True:
            if process.poll() is not None:
                raise Abort(f"{name} exited with status {process.returncode} at start; see {log_path}")
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                break
            if time.monotonic() > deadline:
                raise Abort(f"{name} is not listening on port {port}; see {log_path}")
            time.sleep(0.05)
    return server


def stop_server(server):
    if server.process.poll() is None:
        server.process.terminate()
        try:
            server.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.process.kill()
            server.process.wait()


# ---------- the page with many stored visitors ----------

VISITORS_PAGE = "/many-visitors/"
STORED_VISITORS = 100_000


def plant_visitors_page(site, page_path):
    """A copy of the bench page, kept out of the sitemap by a .secret marker so that every
    other page stays as it was, whose .visitors.json holds STORED_VISITORS visitors written
    as quarn writes them. The load's own address is the last of them, its visit just now:
    every request of the row reads and parses the whole list and finds itself inside the
    revisit window (a row longer than the window would be counted once more)."""
    directory = site / VISITORS_PAGE.strip("/")
    shutil.copytree(site / page_path.strip("/"), directory)
    (directory / ".secret").write_text("")
    day_ago = int(time.time()) - 86_400
    entries = [f'{{"address":"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}","recent_visit":'
               f'{{"secs_since_epoch":{day_ago},"nanos_since_epoch":{(i * 7919) % 1_000_000_000}}},'
               f'"visit_count":1}}' for i in range(STORED_VISITORS - 1)]
    now = time.time_ns()
    entries.append(f'{{"address":"{FORWARDED_FOR}","recent_visit":{{"secs_since_epoch":{now // 10**9},'
                   f'"nanos_since_epoch":{now % 10**9}}},"visit_count":1}}')
    (directory / ".visitors.json").write_text("[" + ",".join(entries) + "]")
    (directory / ".visits").write_text(str(STORED_VISITORS))


# ---------- the servers ----------

def fill_template(path, values):
    text = path.read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    leftover = re.search(r"@[A-Z_0-9]+@", text)
    if leftover:
        raise Abort(f"{path}: no value for {leftover.group(0)}")
    return text


def write_quarn_config(config_home, site, port):
    (config_home / "quarn").mkdir(parents=True)
    (config_home / "quarn" / "config.toml").write_text(f"""server_root = "{site}"
listen_port = {port}
bind_address = [127, 0, 0, 1]
server_domain = "127.0.0.1:{port}"

[atom_config]
feed_name = "bench site"

[atom_config.author]
name = "Bench Writer"
website = "http://127.0.0.1:{port}/"
email = "bench@example.org"
""")


def start_quarn(stem, binary, run_dir, site, port, pin=True):
    """A quarn whose configuration and standard error live under run_dir, named by stem; on
    CPU 0 alone (one worker thread), or with pin=False on every CPU (a worker each)."""
    config_home = run_dir / f"{stem}-config"
    write_quarn_config(config_home, site, port)
    env = dict(os.environ, XDG_CONFIG_HOME=str(config_home))
    for key in ("CLICOLOR", "CLICOLOR_FORCE", "NO_COLOR"):
        env.pop(key, None)
    # Standard output carries a few log lines per request; a service's would
    # go to the journal, here it goes nowhere. Standard error is kept.
    return start_server("quarn", [binary], {HTTP1: port, H2C: port}, run_dir / f"{stem}.stderr", env, pin)


def user_line(kind):
    # Run as root, both servers would switch to an unprivileged user; the
    # files they serve and the paths they write are this user's own.
    if os.geteuid() != 0:
        return ""
    return "user root;" if kind == "nginx" else "user: root"


def start_nginx(run_dir, static_root, page_path, ports):
    (run_dir / "nginx-temp").mkdir()
    conf = run_dir / "nginx.conf"
    conf.write_text(fill_template(REPO / "bench/conf/nginx.conf.in", {
        "RUN_DIR": run_dir, "STATIC_ROOT": static_root, "PAGE_PATH": page_path,
        "PORT_HTTP1": ports[HTTP1], "PORT_H2C": ports[H2C], "USER_LINE": user_line("nginx")}))
    argv = ["nginx", "-p", run_dir, "-c", conf, "-e", run_dir / "nginx-error.log"]
    return start_server("nginx", argv, ports, run_dir / "nginx.stderr")


def start_h2o(run_dir, static_root, page_path, port):
    conf = run_dir / "h2o.conf"
    conf.write_text(fill_template(REPO / "bench/conf/h2o.conf.in", {
        "RUN_DIR": run_dir, "STATIC_ROOT": static_root, "PAGE_PATH": page_path,
        "PORT_HTTP1": port, "USER_LINE": user_line("h2o")}))
    return start_server("h2o", ["h2o", "-c", conf], {HTTP1: port, H2C: port}, run_dir / "h2o.stderr")


# ---------- requests ----------

@dataclasses.dataclass
class Target:
    name: str
    path: str
    user_agent: str
    run_factor: int = 1  # run length in BENCH_SECONDS
    headers: tuple = ()  # further request headers, "Name: value"
    status: int = 200    # the status every answer should have


@dataclasses.dataclass
class Fetched:
    status: int
    header_bytes: int
    body: bytes
    etag: str


def fetch(port, protocol, path, user_agent, scratch, headers=()):
    """One request with curl, as the load generators send it."""
    body_file = scratch / "fetched.body"
    argv = ["curl", "-s", "-o", body_file, "-w", "%{http_code} %{size_header} %header{etag}",
            "--http2-prior-knowledge" if protocol == H2C else "--http1.1",
            "-H", f"User-Agent: {user_agent}", "-H", f"X-Forwarded-For: {FORWARDED_FOR}",
            *[arg for header in headers for arg in ("-H", header)],
            f"http://127.0.0.1:{port}{path}"]
    result = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=60)
    # An answer without an ETag prints two fields, a failed transfer none.
    fields = result.stdout.split()
    status, header_bytes = (fields + ["0", "0"])[:2]
    etag = fields[2] if len(fields) > 2 else ""
    body = body_file.read_bytes() if body_file.exists() else b""
    body_file.unlink(missing_ok=True)
    return Fetched(int(status), int(header_bytes), body, etag)


def feed_validator(quarn, scratch):
    """The feed's ETag. The site was just generated, and the feed sends none while a file
    is younger than a second, so wait that out once."""
    for _ in range(2):
        etag = fetch(quarn.ports[HTTP1], HTTP1, "/feed", BROWSER_AGENT, scratch).etag
        if etag:
            return etag
        time.sleep(1.2)
    raise Abort("the feed sends no ETag")


def save_static_copy(quarn, data_dir, page_path, scratch):
    """quarn's HTML of the bench page and the static files, where nginx and h2o serve them."""
    page = fetch(quarn.ports[HTTP1], HTTP1, page_path, BROWSER_AGENT, scratch)
    if page.status != 200 or not page.body.startswith(b"<!DOCTYPE html>"):
        raise Abort(f"quarn answered {page.status} for {page_path}, not an HTML page")
    static = data_dir / "static"
    (static / page_path.lstrip("/")).mkdir(parents=True)
    (static / page_path.lstrip("/") / "index.html").write_bytes(page.body)
    for target in STATIC_TARGETS:
        (static / target.path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(data_dir / "site" / target.path.lstrip("/"), static / target.path.lstrip("/"))
    return static


# ---------- load generators ----------

@dataclasses.dataclass
class Measurement:
    requests_per_second: float
    answers: int
    p50_ms: float
    p99_ms: float
    failures: dict  # kind -> count
    bytes_per_response: float
    client_cpu: float
    server_cpu: float

    @property
    def requests_per_cpu_second(self):
        """Answers per second of the server's own CPU time: the rate it would reach on a core of its own."""
        return ratio(self.requests_per_second, self.server_cpu)


def wrk_argv(url, seconds, user_agent, headers=()):
    return ["wrk", "-t1", f"-c{WRK_CONNECTIONS}", f"-d{seconds}s", "--latency", "--timeout", WRK_TIMEOUT,
            "-H", f"User-Agent: {user_agent}", "-H", f"X-Forwarded-For: {FORWARDED_FOR}",
            *[arg for header in headers for arg in ("-H", header)], url]


def h2load_argv(url, seconds, user_agent, log_file, headers=()):
    return ["h2load", f"-c{H2LOAD_CLIENTS}", f"-m{H2LOAD_STREAMS}", "-t1", "-D", str(seconds),
            f"--log-file={log_file}", "-H", f"user-agent: {user_agent}",
            "-H", f"x-forwarded-for: {FORWARDED_FOR}",
            *[arg for header in headers for arg in ("-H", header)], url]


UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}
UNITS_BYTES = {"": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3, "T": 1024 ** 4}


def parse_wrk(output):
    def find(pattern):
        match = re.search(pattern, output, re.MULTILINE)
        if not match:
            raise Abort(f"unexpected wrk output:\n{output}")
        return match

    def latency(percent):
        match = find(rf"^\s+{percent}%\s+([\d.]+)(us|ms|s|m|h)\s*$")
        return float(match.group(1)) * UNITS_MS[match.group(2)]

    requests = int(find(r"^\s+(\d+) requests in")[1])
    read = find(r"requests in [\d.]+\w+, ([\d.]+)([KMGT]?)B read")
    failures = {}
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if errors:
        for kind, count in zip(["connect", "read", "write", "timeout"], errors.groups()):
            if int(count):
                failures[kind] = int(count)
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if non_2xx:
        failures["status>=400"] = int(non_2xx.group(1))
    # With no answer at all wrk prints zero latencies.
    nothing = float("nan")
    return dict(requests_per_second=float(find(r"^Requests/sec:\s+([\d.]+)")[1]), answers=requests,
                p50_ms=latency(50) if requests else nothing, p99_ms=latency(99) if requests else nothing,
                failures=failures,
                bytes_per_response=float(read[1]) * UNITS_BYTES[read[2]] / max(requests, 1))


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * fraction // 1))
    return sorted_values[int(rank) - 1]


def parse_h2load(output, log_file, expected_status=200):
    def find(pattern):
        match = re.search(pattern, output, re.MULTILINE)
        if not match:
            raise Abort(f"unexpected h2load output:\n{output}")
        return match

    rate = float(find(r"^finished in [\d.]+\w+, ([\d.]+) req/s")[1])
    requests = find(r"^requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                    r"(\d+) errored, (\d+) timeout")
    codes = find(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx")
    data = find(r"^traffic: .* ([\d.]+\w*B) \((\d+)\) data")
    failures = {}
    for kind, count in zip(["failed", "errored", "timeout"], requests.groups()[4:]):
        if int(count):
            failures[kind] = int(count)
    for kind, count in zip(["2xx", "3xx", "4xx", "5xx"], codes.groups()):
        if int(count) and kind[0] != str(expected_status)[0]:
            failures[kind] = int(count)
    # h2load prints no percentiles; its log has one line per request:
    # start time (µs since the epoch), status, microseconds to the end of the answer.
    durations = []
    with open(log_file) as log:
        for line in log:
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1].strip().isdigit():
                durations.append(int(fields[2]) / 1000.0)
    durations.sort()
    # The data counter also holds the first bytes of answers still under way at the end.
    done = int(requests.group(3))
    return dict(requests_per_second=rate, answers=len(durations), p50_ms=percentile(durations, 0.50),
                p99_ms=percentile(durations, 0.99), failures=failures, bytes_per_response=int(data[2]) / max(done, 1))


class LoadRun:
    """One load-generator process on the client CPU, its CPU use and the server's sampled meanwhile."""

    current = None  # the running generator, stopped by the cleanup on Ctrl-C

    def __init__(self, argv, server_pid, scratch):
        self.argv = argv
        self.server_pid = server_pid
        self.output_file = scratch / "generator.out"

    def run(self):
        with open(self.output_file, "wb") as out:
            process = subprocess.Popen(pinned(CLIENT_CPU, self.argv), stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT)
        LoadRun.current = process
        samples = []  # (wall time, client CPU seconds, server CPU seconds)
        while process.poll() is None:
            client = cpu_seconds(process.pid)
            if client is not None:
                samples.append((time.monotonic(), client, tree_cpu_seconds(self.server_pid)))
            time.sleep(0.2)
        LoadRun.current = None
        output = self.output_file.read_text(errors="replace")
        if process.returncode != 0:
            raise Abort(f"{' '.join(self.argv)} exited with status {process.returncode}:\n{output}")
        # The samples bracket the run; taskset's own instant before exec adds nothing.
        if len(samples) >= 2 and samples[-1][0] > samples[0][0]:
            wall = samples[-1][0] - samples[0][0]
            client_cpu = (samples[-1][1] - samples[0][1]) / wall
            server_cpu = (samples[-1][2] - samples[0][2]) / wall
        else:
            client_cpu = server_cpu = float("nan")
        return output, client_cpu, server_cpu


@dataclasses.dataclass
class Row:
    target: Target
    server: Server
    protocol: str
    expected_bytes: float = 0.0
    runs: list = dataclasses.field(default_factory=list)
    warmup_failures: dict = dataclasses.field(default_factory=dict)
    unsettled: int = 0  # runs after which the server was still busy SETTLE_LIMIT seconds later
    command: str = ""

    @property
    def label(self):
        return f"{self.target.name} · {self.server.name} · {self.protocol}"

    def url(self):
        return f"http://127.0.0.1:{self.server.ports[self.protocol]}{self.target.path}"

    def measure(self, seconds, scratch, run_number):
        log_file = scratch / f"h2load-{self.server.name}-{self.target.name.replace(' ', '_')}-{run_number}.log"
        if self.protocol == HTTP1:
            argv = wrk_argv(self.url(), seconds, self.target.user_agent, self.target.headers)
        else:
            argv = h2load_argv(self.url(), seconds, self.target.user_agent, log_file, self.target.headers)
        output, client_cpu, server_cpu = LoadRun(argv, self.server.process.pid, scratch).run()
        parsed = (parse_wrk(output) if self.protocol == HTTP1
                  else parse_h2load(output, log_file, self.target.status))
        log_file.unlink(missing_ok=True)
        self.command = " ".join(quote(a) for a in pinned(CLIENT_CPU, argv))
        return Measurement(client_cpu=client_cpu, server_cpu=server_cpu, **parsed)

    def median(self, field):
        values = [getattr(run, field) for run in self.runs]
        values = [value for value in values if value == value]
        return statistics.median(values) if values else float("nan")

    def failures(self):
        total = {}
        for run in self.runs:
            for kind, count in run.failures.items():
                total[kind] = total.get(kind, 0) + count
        return total


def quote(arg):
    arg = str(arg)
    return arg if re.fullmatch(r"[\w@%+=:,./-]+", arg) else "'" + arg.replace("'", "'\\''") + "'"


def preflight(row, scratch, expected_body=None):
    """One request as the generator will send it: a 200 with the right body, before any load."""
    answer = fetch(row.server.ports[row.protocol], row.protocol, row.target.path, row.target.user_agent, scratch,
                   row.target.headers)
    if answer.status != row.target.status:
        raise Abort(f"{row.label}: status {answer.status} for {row.url()}")
    if expected_body is not None and answer.body != expected_body:
        raise Abort(f"{row.label}: the body differs from the file it should serve ({len(answer.body)} bytes)")
    # wrk counts header and body bytes; h2load's data counter counts bodies.
    row.expected_bytes = len(answer.body) + (answer.header_bytes if row.protocol == HTTP1 else 0)


# ---------- the page floor ----------

def page_floor(build_dir, data_dir, runs):
    """Pages per second of BM_page_floor, median of the repetitions, or (None, why)."""
    binary = build_dir / "quarn_micro"
    if not binary.exists():
        return None, f"{binary} is not built"
    argv = pinned(SERVER_CPU, [binary, "--benchmark_filter=BM_page_floor", "--benchmark_format=json",
                               f"--benchmark_repetitions={runs}"])
    env = dict(os.environ, QUARN_BENCH_SITE=str(data_dir))
    result = subprocess.run(argv, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        return None, f"quarn_micro exited with status {result.returncode}: {result.stderr.strip()[-300:]}"
    try:
        report = json.loads(result.stdout)
    except json.JSONDecodeError as error:
        return None, f"quarn_micro printed no JSON ({error})"
    rates = [b["items_per_second"] for b in report.get("benchmarks", [])
             if b.get("run_type", "iteration") == "iteration" and b.get("name", "").startswith("BM_page_floor")
             and "items_per_second" in b]
    if not rates:
        return None, "BM_page_floor reported no items_per_second"
    return statistics.median(rates), f"median of {len(rates)} repetitions"


# ---------- report ----------

def machine_lines():
    model = "unknown"
    with contextlib.suppress(OSError):
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return [f"CPU: {model}, {os.cpu_count()} cores; kernel {platform.release()}; load average at start {load}"]


def tool_versions():
    def first_line(argv):
        with contextlib.suppress(OSError, subprocess.SubprocessError):
            result = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            text = (result.stdout + result.stderr).strip()
            return text.splitlines()[0] if text else "?"
        return "?"

    commit = first_line(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"])
    return (f"quarn {commit}; {first_line(['nginx', '-v'])}; {first_line(['h2o', '--version'])}; "
            f"{first_line(['wrk', '--version']).split(' Copyright')[0]}; {first_line(['h2load', '--version'])}")


def ratio(numerator, denominator):
    """numerator / denominator, or NaN where either is missing or the denominator is 0."""
    if numerator is None or denominator is None or not denominator or denominator != denominator:
        return float("nan")
    return numerator / denominator


def fmt_rate(value):
    return "—" if value != value else f"{value:,.0f}"


def fmt_ms(value):
    if value != value:
        return "—"
    return f"{value * 1000:.0f} µs" if value < 1 else f"{value:.2f} ms"


def fmt_ratio(value):
    return "—" if value is None or value != value else f"{value:.2f}×"


def fmt_share(value):
    return "—" if value != value else f"{value * 100:.0f}%"


def anchor_rate(rows, row, server_name):
    """The anchor's rate for the same target and protocol; quarn's pages compare with the static copy."""
    target = "page" if row.target.name.startswith("page") else row.target.name
    for other in rows:
        if other.server.name == server_name and other.protocol == row.protocol and other.target.name == target:
            return other.median("requests_per_second")
    return None


def row_notes(row):
    notes = []
    if row.median("client_cpu") >= CLIENT_BOUND:
        notes.append("client-bound: measures the load generator")
    elif row.median("server_cpu") < SERVER_BUSY:
        notes.append("neither core saturated: other load on CPU 0?")
    if row.server.name == "quarn" and row.median("p99_ms") > TARGET_TAIL * row.median("p50_ms"):
        notes.append(f"p99 > {TARGET_TAIL:g}×p50")
    failures = row.failures()
    if failures:
        notes.append("failures: " + ", ".join(f"{count} {kind}" for kind, count in failures.items()))
    if row.unsettled:
        notes.append(f"server still busy {SETTLE_LIMIT} s after {row.unsettled} runs")
    if row.warmup_failures:
        notes.append("warm-up failures: " + ", ".join(f"{c} {k}" for k, c in row.warmup_failures.items()))
    answers = min(run.answers for run in row.runs)
    if answers < FEW_ANSWERS:
        notes.append(f"only {answers} answers in a run: rough percentiles")
    size = row.median("bytes_per_response")
    if answers >= FEW_ANSWERS and row.expected_bytes and abs(size - row.expected_bytes) > SIZE_DRIFT * row.expected_bytes:
        notes.append(f"{size:,.0f} bytes per answer, {row.expected_bytes:,.0f} expected")
    return "; ".join(notes)


def table_lines(rows):
    header = ["target", "server", "protocol", "req/s", "req/CPU-s", "p50", "p99", "p99/p50", "vs nginx", "vs h2o",
              "client CPU", "server CPU", "notes"]
    body = []
    for row in rows:
        rate = row.median("requests_per_second")
        ratios = ["", ""]
        if row.server.name == "quarn":
            ratios = [fmt_ratio(ratio(rate, anchor)) for anchor in (anchor_rate(rows, row, "nginx"), anchor_rate(rows, row, "h2o"))]
        body.append([row.target.name, row.server.name, row.protocol, fmt_rate(rate),
                     fmt_rate(row.median("requests_per_cpu_second")), fmt_ms(row.median("p50_ms")),
                     fmt_ms(row.median("p99_ms")), fmt_ratio(ratio(row.median("p99_ms"), row.median("p50_ms"))),
                     *ratios, fmt_share(row.median("client_cpu")), fmt_share(row.median("server_cpu")),
                     row_notes(row)])
    widths = [max(len(line[i]) for line in [header] + body) for i in range(len(header))]
    right = {3, 4, 5, 6, 7, 8, 9, 10, 11}

    def render(cells):
        return "| " + " | ".join(c.rjust(w) if i in right else c.ljust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if i in right else ("-" * (w + 2))
                          for i, w in enumerate(widths)) + "|"
    return [render(header), rule] + [render(cells) for cells in body]


def find_row(rows, target, server, protocol):
    for row in rows:
        if row.target.name == target and row.server.name == server and row.protocol == protocol:
            return row
    return None


def static_lines(rows):
    """Per second of server CPU, quarn against each anchor on every static-file row."""
    lines = []
    for target in STATIC_TARGETS:
        for protocol in (HTTP1, H2C):
            quarn = find_row(rows, target.name, "quarn", protocol)
            if not quarn:
                continue
            parts = []
            for anchor, goal in (("nginx", TARGET_STATIC_VS_NGINX), ("h2o", TARGET_STATIC_VS_H2O[protocol])):
                other = find_row(rows, target.name, anchor, protocol)
                share = ratio(quarn.median("requests_per_cpu_second"), other.median("requests_per_cpu_second"))
                parts.append(f"{fmt_ratio(share)} {anchor} (≥ {goal:.1f}×: {verdict(share >= goal)})")
            lines.append(f"- {target.name} over {protocol}, per CPU-second: " + ", ".join(parts))
    return lines


def verdict(met):
    return "met" if met else "MISSED"


def target_lines(rows, floor, rss):
    lines = static_lines(rows)
    for protocol in (HTTP1, H2C):
        quarn, h2o = find_row(rows, "stylesheet", "quarn", protocol), find_row(rows, "stylesheet", "h2o", protocol)
        if not quarn:
            continue
        share = ratio(quarn.median("requests_per_second"), h2o.median("requests_per_second"))
        per_cpu = ratio(quarn.median("requests_per_cpu_second"), h2o.median("requests_per_cpu_second"))
        lines.append(f"- Stylesheet over {protocol}: quarn {fmt_ratio(share)} h2o "
                     f"(target ≥ {TARGET_STYLESHEET_VS_H2O:.1f}×): {verdict(share >= TARGET_STYLESHEET_VS_H2O)}; "
                     f"per CPU-second {fmt_ratio(per_cpu)}")
    rate, how = floor
    for protocol in (HTTP1, H2C):
        row = find_row(rows, "page", "quarn", protocol)
        if not row:
            continue
        page = row.median("requests_per_second")
        if rate:
            fraction = page / rate
            # The floor is CPU time on CPU 0; the per-CPU-second rate is its fair match on a busy machine.
            per_cpu = ratio(row.median("requests_per_cpu_second"), rate)
            lines.append(f"- Browser page over {protocol}: {page:,.0f} req/s = {fraction:.2f}× the page floor of "
                         f"{rate:,.0f} pages/s (target ≥ {TARGET_FLOOR_FRACTION}×): "
                         f"{verdict(fraction >= TARGET_FLOOR_FRACTION)}; per CPU-second {fmt_ratio(per_cpu)}")
        else:
            lines.append(f"- Browser page over {protocol}: {page:,.0f} req/s; page floor unavailable ({how})")
    tails = [row for row in rows if row.server.name == "quarn"
             and row.median("p99_ms") > TARGET_TAIL * row.median("p50_ms")]
    lines.append(f"- p99 ≤ {TARGET_TAIL:g}× p50 on every quarn row: "
                 + (verdict(True) if not tails else "MISSED on " + ", ".join(r.label for r in tails)))
    failing = [row for row in rows if row.failures()]
    lines.append("- No errors or timeouts: " + (verdict(True) if not failing else
                                                 "MISSED on " + ", ".join(r.label for r in failing)))
    page_rss, feed_rss = rss
    lines.append(f"- quarn's peak RSS over the page and static-file rows: {page_rss:.1f} MB "
                 f"(target ≤ {TARGET_RSS_MB:g} MB): {verdict(page_rss <= TARGET_RSS_MB)}")
    if any(row.server.name == "quarn-feed" for row in rows):
        lines.append(f"- quarn's peak RSS over the feed rows (a separate process): {feed_rss:.1f} MB")
    bound = [row.label for row in rows if row.median("client_cpu") >= CLIENT_BOUND]
    if bound:
        lines.append("- Client-bound rows (the load generator's core was saturated; they measure the client, "
                     "not the server): " + ", ".join(bound))
    return lines


# ---------- cheap answers under feed load ----------

@dataclasses.dataclass
class LoadSetup:
    name: str
    pin: bool  # quarn on CPU 0 alone (one worker thread), else on every CPU
    sharing: str  # how the load generators share the machine with quarn


LOAD_SETUPS = [
    LoadSetup("two workers", False, f"quarn on both CPUs; wrk (the feed load) and the probe unpinned beside it"),
    LoadSetup("one worker", True, f"quarn pinned to CPU {SERVER_CPU}; wrk and the probe on CPU {CLIENT_CPU}"),
]


def probe_latencies(port, targets, seconds):
    """Asks for each target in turn, one request every PROBE_INTERVAL, each target over a keep-alive
    connection of its own as a browser would; returns {name: ascending ms} and the failed requests."""
    connections = {t.name: http.client.HTTPConnection("127.0.0.1", port, timeout=60) for t in targets}
    times = {t.name: [] for t in targets}
    failures = 0
    end = time.monotonic() + seconds
    next_at = time.monotonic()
    turn = 0
    try:
        while time.monotonic() < end:
            target = targets[turn % len(targets)]
            turn += 1
            connection = connections[target.name]
            started = time.perf_counter()
            try:
                headers = {"User-Agent": target.user_agent, "X-Forwarded-For": FORWARDED_FOR}
                headers.update(header.split(": ", 1) for header in target.headers)
                connection.request("GET", target.path, headers=headers)
                response = connection.getresponse()
                response.read()
                answered = response.status == target.status
            except (OSError, http.client.HTTPException):
                answered = False
                connection.close()  # the next request opens a new one
            elapsed_ms = (time.perf_counter() - started) * 1000
            if answered:
                times[target.name].append(elapsed_ms)
            else:
                failures += 1
            next_at += PROBE_INTERVAL
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()  # a slow answer delays the probe, it does not make it hurry
    finally:
        for connection in connections.values():
            connection.close()
    return {name: sorted(values) for name, values in times.items()}, failures


@contextlib.contextmanager
def probe_cpus(setup):
    """The probe runs in this process: on the client CPU beside a pinned quarn, anywhere otherwise."""
    before = os.sched_getaffinity(0)
    if setup.pin:
        os.sched_setaffinity(0, {CLIENT_CPU})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def under_feed_load(setup, quarn, targets, seconds, scratch):
    """One run: the probe on an idle quarn, then again while wrk fetches /feed without pause."""
    port = quarn.ports[HTTP1]
    with probe_cpus(setup):
        idle, idle_failures = probe_latencies(port, targets, seconds)
    argv = ["wrk", "-t1", f"-c{FEED_LOAD_CONNECTIONS}", f"-d{seconds + FEED_LOAD_WARMUP + 1}s", "--latency",
            "--timeout", WRK_TIMEOUT, "-H", f"User-Agent: {BROWSER_AGENT}", "-H", f"X-Forwarded-For: {FORWARDED_FOR}",
            f"http://127.0.0.1:{port}/feed"]
    if setup.pin:
        argv = pinned(CLIENT_CPU, argv)
    output_file = scratch / "feed-load.out"
    with open(output_file, "wb") as out:
        generator = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT)
    LoadRun.current = generator
    try:
        time.sleep(FEED_LOAD_WARMUP)
        with probe_cpus(setup):
            loaded, loaded_failures = probe_latencies(port, targets, seconds)
        generator.wait(timeout=seconds + 120)
    finally:
        if generator.poll() is None:
            generator.kill()
            generator.wait()
        LoadRun.current = None
    feed = parse_wrk(output_file.read_text(errors="replace"))
    settle(quarn)
    return dict(idle=idle, loaded=loaded, probe_failures=idle_failures + loaded_failures, feed=feed)


def feed_load_goal(setup, target, idle_p50):
    """The loaded p50 allowed for a target, and the goal as words."""
    if setup.pin:
        return TARGET_UNDER_FEED_ONE_WORKER * idle_p50, f"≤ {TARGET_UNDER_FEED_ONE_WORKER:g}× idle"
    if target.name == "stylesheet":
        return (TARGET_UNDER_FEED_TWO_WORKERS * idle_p50 + TARGET_UNDER_FEED_STATIC_SLACK_MS,
                f"≤ {TARGET_UNDER_FEED_TWO_WORKERS:g}× idle + {TARGET_UNDER_FEED_STATIC_SLACK_MS:g} ms")
    return TARGET_UNDER_FEED_TWO_WORKERS * idle_p50, f"≤ {TARGET_UNDER_FEED_TWO_WORKERS:g}× idle"


def feed_load_section(quarn_binary, run_dir, site, page_path, seconds, runs, scratch):
    """The rows of cheap answers under feed load, as report lines."""
    cheap = [Target("page", page_path, BROWSER_AGENT), Target("page (curl)", page_path + "?width=100", CURL_AGENT),
             Target("stylesheet", "/assets/css/site.css", BROWSER_AGENT)]
    header = ["quarn", "target", "idle p50", "idle p99", "loaded p50", "loaded p99", "loaded/idle p50", "goal",
              "notes"]
    body, verdicts = [], []
    for setup in LOAD_SETUPS:
        print(f"cheap answers under feed load, {setup.name}...", flush=True)
        port = free_ports(1)[0]
        quarn = start_quarn(f"quarn-load-{setup.name.replace(' ', '-')}", quarn_binary, run_dir, site, port,
                            setup.pin)
        try:
            # A feed reader that holds the feed already: its walk does not wait behind the builds.
            tag = feed_validator(quarn, scratch)
            feed_304 = Target("feed 304", "/feed", BROWSER_AGENT, headers=(f"If-None-Match: {tag}",), status=304)
            targets = cheap + [feed_304]
            results = [under_feed_load(setup, quarn, targets, seconds, scratch) for _ in range(runs)]
        finally:
            stop_server(quarn)
        feeds = statistics.median(r["feed"]["requests_per_second"] for r in results)
        feed_failures = sum(sum(r["feed"]["failures"].values()) for r in results)
        probe_failures = sum(r["probe_failures"] for r in results)
        for target in targets:
            def median_of(state, fraction):
                return statistics.median(percentile(r[state][target.name], fraction) for r in results)
            idle50, idle99 = median_of("idle", 0.50), median_of("idle", 0.99)
            loaded50, loaded99 = median_of("loaded", 0.50), median_of("loaded", 0.99)
            allowed, goal = feed_load_goal(setup, target, idle50)
            met = loaded50 <= allowed
            verdicts.append(f"- {target.name}, {setup.name}, under feed load: p50 {fmt_ms(loaded50)} against "
                            f"{fmt_ms(idle50)} idle ({goal}): {verdict(met)}")
            samples = min(len(r["loaded"][target.name]) for r in results)
            notes = [setup.sharing, f"{feeds:,.1f} feeds/s answered under load",
                     f"{samples} probe answers per loaded run"]
            if feed_failures or probe_failures:
                notes.append(f"failures: {feed_failures} feed, {probe_failures} probe")
            body.append([setup.name, target.name, fmt_ms(idle50), fmt_ms(idle99), fmt_ms(loaded50), fmt_ms(loaded99),
                         fmt_ratio(ratio(loaded50, idle50)), f"{goal}: {verdict(met)}", "; ".join(notes)])
    widths = [max(len(line[i]) for line in [header] + body) for i in range(len(header))]
    right = {2, 3, 4, 5, 6}

    def render(cells):
        return "| " + " | ".join(c.rjust(w) if i in right else c.ljust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if i in right else ("-" * (w + 2))
                          for i, w in enumerate(widths)) + "|"
    intro = [f"Cheap answers under feed load: {FEED_LOAD_CONNECTIONS} HTTP/1.1 connections (wrk) fetch /feed "
             f"without pause while a probe asks for each target in turn every {PROBE_INTERVAL * 1000:g} ms over "
             f"HTTP/1.1 keep-alive; idle is the same probe without the feed load. {runs} run"
             f"{'s' if runs != 1 else ''} of {seconds} s each way (after {FEED_LOAD_WARMUP} s of feed load); "
             f"medians of the runs' percentiles.", ""]
    return intro + [render(header), rule] + [render(cells) for cells in body] + ["", "Goals under feed load:", ""] \
        + verdicts


# ---------- the bench ----------

# The files that all three servers serve alike, each a row per server and protocol.
STATIC_TARGETS = [
    Target("stylesheet", "/assets/css/site.css", BROWSER_AGENT),
    Target("picture 1 MB", "/assets/img/photo.jpg", BROWSER_AGENT),
    Target("file 5 MB", "/assets/files/archive.bin", BROWSER_AGENT),
]


def plan_rows(quarn, quarn_feed, nginx, h2o, page_path, feed_tag):
    page = Target("page", page_path, BROWSER_AGENT)
    curl_page = Target("page (curl)", page_path + "?width=100", CURL_AGENT)
    many_visitors = Target(f"page, {STORED_VISITORS:,} visitors", VISITORS_PAGE, BROWSER_AGENT)
    feed = Target("feed", "/feed", BROWSER_AGENT, FEED_RUN_FACTOR)
    rows = []
    for target in STATIC_TARGETS:
        for protocol in (HTTP1, H2C):
            rows += [Row(target, server, protocol) for server in (nginx, h2o, quarn)]
    for protocol in (HTTP1, H2C):
        rows += [Row(page, server, protocol) for server in (nginx, h2o, quarn)]
        rows.append(Row(curl_page, quarn, protocol))
        rows.append(Row(many_visitors, quarn, protocol))
    for protocol in (HTTP1, H2C):
        rows.append(Row(feed, quarn_feed, protocol))
    # A feed reader that already holds the feed: a walk of the tree, no file read.
    feed_304 = Target("feed 304", "/feed", BROWSER_AGENT, headers=(f"If-None-Match: {feed_tag}",), status=304)
    for protocol in (HTTP1, H2C):
        rows.append(Row(feed_304, quarn_feed, protocol))
    return rows


def warmup_seconds(seconds):
    return max(1, round(seconds / 2))


def settle(server):
    """Waits until the server has finished what the last run left queued (answers to
    connections already closed), so that it does not eat into the next run."""
    deadline = time.monotonic() + SETTLE_LIMIT
    before = tree_cpu_seconds(server.process.pid)
    while time.monotonic() < deadline:
        time.sleep(0.25)
        after = tree_cpu_seconds(server.process.pid)
        if after - before < IDLE_CPU * 0.25:
            return True
        before = after
    return False


def run_rows(rows, seconds, runs, scratch):
    """Warm-up then the measured runs, taking the rows in turn so that a noisy spell spreads over all."""
    total = len(rows) * runs
    done = 0
    for run_number in range(runs):
        for row in rows:
            length = seconds * row.target.run_factor
            if run_number == 0:
                row.warmup_failures = row.measure(warmup_seconds(length), scratch, 0).failures
                settle(row.server)
            result = row.measure(length, scratch, run_number + 1)
            row.runs.append(result)
            if not settle(row.server):
                row.unsettled += 1
            done += 1
            print(f"  [{done}/{total}] {row.label}: {fmt_rate(result.requests_per_second)} req/s, "
                  f"p50 {fmt_ms(result.p50_ms)}, p99 {fmt_ms(result.p99_ms)}, "
                  f"client {fmt_share(result.client_cpu)}, server {fmt_share(result.server_cpu)}", flush=True)


def bench_seconds(rows, seconds, runs):
    """Roughly how long the load takes, settling aside."""
    return sum(seconds * row.target.run_factor * runs + warmup_seconds(seconds * row.target.run_factor)
               for row in rows)


def check_machine():
    missing = [tool for tool in ("taskset", "wrk", "h2load", "nginx", "h2o", "curl") if not shutil.which(tool)]
    if missing:
        raise Abort(f"missing programs: {', '.join(missing)} (scripts/install-deps bench installs them)")
    cpus = os.sched_getaffinity(0)
    if not {SERVER_CPU, CLIENT_CPU} <= cpus:
        raise Abort(f"CPUs {SERVER_CPU} and {CLIENT_CPU} are both needed; this process may use {sorted(cpus)}")


def bench(build_dir, seed, seconds, runs, row_filter, feed_load_only=False):
    check_machine()
    quarn_binary = build_dir / "quarn"
    if not quarn_binary.exists():
        raise Abort(f"{quarn_binary} is not built")
    run_dir = build_dir / "run"
    if run_dir.exists():
        shutil.rmtree(run_dir)
    data_dir, scratch = run_dir / "data", run_dir / "scratch"
    scratch.mkdir(parents=True)
    subprocess.run(["/usr/bin/python3", REPO / "bench/generate_site.py", "--seed", str(seed), "--out", data_dir],
                   check=True)
    page_path = (data_dir / "page.txt").read_text().strip()
    site = data_dir / "site"
    plant_visitors_page(site, page_path)

    started = datetime.datetime.now().astimezone()
    header = [f"# quarn load benchmark, {started:%Y-%m-%d %H:%M %Z}", ""] + machine_lines() + [
        tool_versions(),
        f"Servers pinned to CPU {SERVER_CPU}, load generators to CPU {CLIENT_CPU}. Site seed {seed}, bench page "
        f"{page_path}. Each row: a warm-up of half a run, then {runs} run{'s' if runs != 1 else ''} of {seconds} s "
        f"({seconds * FEED_RUN_FACTOR} s for the feed); medians shown.", ""]
    print("\n".join(header), flush=True)

    if feed_load_only:
        header += [f"quarn binary: {quarn_binary}", ""]
        report = feed_load_section(quarn_binary, run_dir, site, page_path, seconds * FEED_RUN_FACTOR, runs, scratch)
        print("\n" + "\n".join(report))
        results = build_dir / "results-feed-load.md"
        results.write_text("\n".join(header + report) + "\n")
        print(f"\nwritten to {results}")
        return

    floor = (None, "no page row in this run")
    if re.search(row_filter, "page"):
        print("page floor (quarn_micro BM_page_floor)...", flush=True)
        floor = page_floor(build_dir, data_dir, runs)

    ports = free_ports(5)
    servers = []
    try:
        quarn = start_quarn("quarn", quarn_binary, run_dir, site, ports[0])
        servers.append(quarn)
        static_root = save_static_copy(quarn, data_dir, page_path, scratch)
        # The feed rows get a quarn of their own, so that their peak memory is reported apart.
        quarn_feed = start_quarn("quarn-feed", quarn_binary, run_dir, site, ports[1])
        servers.append(quarn_feed)
        servers.append(start_nginx(run_dir, static_root, page_path, {HTTP1: ports[2], H2C: ports[3]}))
        servers.append(start_h2o(run_dir, static_root, page_path, ports[4]))
        nginx, h2o = servers[2], servers[3]

        rows = plan_rows(quarn, quarn_feed, nginx, h2o, page_path, feed_validator(quarn_feed, scratch))
        rows = [row for row in rows if re.search(row_filter, row.target.name)]
        if not rows:
            raise Abort(f"BENCH_ROWS={row_filter!r} matches no row")
        static_page = (static_root / page_path.lstrip("/") / "index.html").read_bytes()
        static_bodies = {target.name: (site / target.path.lstrip("/")).read_bytes() for target in STATIC_TARGETS}
        for row in rows:
            expected = static_bodies.get(row.target.name)
            if row.server.name != "quarn" and row.target.name == "page":
                expected = static_page
            preflight(row, scratch, expected)

        print(f"{len(rows)} rows, about {bench_seconds(rows, seconds, runs) / 60:.1f} minutes of load...", flush=True)
        run_rows(rows, seconds, runs, scratch)
        rss = (peak_rss_mb(quarn.process.pid), peak_rss_mb(quarn_feed.process.pid))
        failure_lines = stderr_lines(run_dir)
    finally:
        if LoadRun.current and LoadRun.current.poll() is None:
            LoadRun.current.kill()
        for server in servers:
            stop_server(server)
    feed_load = []
    if re.search(row_filter, "feed load"):
        feed_load = feed_load_section(quarn_binary, run_dir, site, page_path, seconds * FEED_RUN_FACTOR, runs, scratch)

    report = header + table_lines(rows) + ["", "Targets (medians; ratios from this run):", ""]
    report += target_lines(rows, floor, rss)
    if floor[0]:
        report.append(f"- Page floor: BM_page_floor {floor[0]:,.0f} pages/s on CPU {SERVER_CPU} ({floor[1]})")
    report += failure_lines
    report += [""] + feed_load
    report += ["", f"Load average at the end: {', '.join(f'{x:.2f}' for x in os.getloadavg())}", "",
               "Load generator commands (one measured run of each row):", "", "```"]
    report += [row.command for row in rows] + ["```"]
    print("\n" + "\n".join(report[len(header):]))
    results = build_dir / "results.md"
    results.write_text("\n".join(report) + "\n")
    print(f"\nwritten to {results}")


def stderr_lines(run_dir):
    lines = []
    for name in ("quarn", "quarn-feed"):
        path = run_dir / f"{name}.stderr"
        text = path.read_text(errors="replace") if path.exists() else ""
        if text.strip():
            count = len(text.strip().splitlines())
            lines.append(f"- {name} wrote {count} lines to standard error (see {path}); first: "
                         f"{text.strip().splitlines()[0][:120]}")
    return lines


def interrupted(signum, frame):
    raise KeyboardInterrupt


def env_int(name, default, minimum):
    value = os.environ.get(name, "")
    if not value:
        return default
    if not value.isdigit() or int(value) < minimum:
        raise Abort(f"{name} must be a whole number of at least {minimum}, not {value!r}")
    return int(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build/bench",
                        help="the build directory of the optimised quarn (and quarn_micro)")
    parser.add_argument("--feed-load-only", action="store_true",
                        help="only the cheap answers under feed load (written to DIR/results-feed-load.md)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the generated site (BENCH_SEED, 1)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, interrupted)
    try:
        seconds = env_int("BENCH_SECONDS", 5, 1)
        runs = env_int("BENCH_RUNS", 3, 1)
        seed = args.seed if args.seed is not None else env_int("BENCH_SEED", 1, 0)
        row_filter = os.environ.get("BENCH_ROWS", "")
        try:
            re.compile(row_filter)
        except re.error as error:
            raise Abort(f"BENCH_ROWS is not a regular expression: {error}")
        bench(args.build.resolve(), seed, seconds, runs, row_filter, args.feed_load_only)
    except Abort as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted; servers stopped", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
