#!/usr/bin/python3
"""What a crawler refusal costs beside a large .llm_log, and what crawlers cost everyone else.

    crawler_log_bench.py --quarn BINARY [--quarn BINARY ...] [--seconds N]

For each quarn binary given (say the one before a change and the one after), on the bench
site (bench/generate_site.py) with quarn on two CPUs (two worker threads):

  - a log of 10,000 entries with 100-byte user agents (1.5 MB) and one of 10,000 entries
    with 8 KB user agents (80 MB), written as quarn writes them: the time of a plain page
    and of a refusal from an address the log holds, asked in turn over keep-alive
    connections (medians), and whether the refusals left the log's bytes and mtime alone;
  - a log of 15 MB (10,000 entries of 1.5 KB agents) with four connections refusing crawlers
    from known addresses without pause (wrk): the plain page's median and p90, idle and
    under that load.

The site lives under build/ (a real disk, so that a rewrite pays its fdatasync as in
service). Nothing here asserts a figure: the goals are printed beside the table.
"""

import argparse
import contextlib
import hashlib
import http.client
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run_bench as rb  # noqa: E402

SERVER_CPUS = "0,1"
LOAD_CPUS = "2-5"
CRAWLER = "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; +https://openai.com/gptbot)"
ENTRIES = 10_000


def address_of(i):
    return f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}"


def write_log(site, entries, agent_bytes):
    """A log as quarn writes it: `entries` addresses, each with an agent of `agent_bytes` bytes."""
    parts = []
    for i in range(entries):
        stem = f"{CRAWLER} #{i} "
        agent = (stem + "x" * agent_bytes)[:agent_bytes]
        parts.append(f'{{"address":"{address_of(i)}","user_agent":"{agent}"}}')
    (site / ".llm_log").write_text("[" + ",".join(parts) + "]")


def log_state(site):
    path = site / ".llm_log"
    status = path.stat()
    return hashlib.sha256(path.read_bytes()).hexdigest(), status.st_mtime_ns, status.st_ino


def start(binary, run_dir, site, stem):
    stem = f"{stem}-{len(list(run_dir.glob('*-config')))}"
    port = rb.free_ports(1)[0]
    config_home = run_dir / f"{stem}-config"
    rb.write_quarn_config(config_home, site, port)
    env = dict(os.environ, XDG_CONFIG_HOME=str(config_home))
    argv = ["taskset", "-c", SERVER_CPUS, binary]
    return rb.start_server("quarn", argv, {rb.HTTP1: port}, run_dir / f"{stem}.stderr", env, pin=False), port


def timed(connection, path, agent, address):
    started = time.perf_counter()
    connection.request("GET", path, headers={"User-Agent": agent, "X-Forwarded-For": address})
    response = connection.getresponse()
    body = response.read()
    elapsed = (time.perf_counter() - started) * 1000
    if response.status != 200:
        raise rb.Abort(f"{path} as {agent[:20]}: status {response.status}")
    return elapsed, body


def refusal_row(binary, run_dir, site, page, agent_bytes, seconds):
    write_log(site, ENTRIES, agent_bytes)
    known = address_of(ENTRIES - 1)
    before = log_state(site)
    server, port = start(binary, run_dir, site, f"refusal-{agent_bytes}")
    try:
        page_connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        crawler_connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        pages, refusals = [], []
        for _ in range(3):  # warm-up
            timed(page_connection, page, rb.BROWSER_AGENT, rb.FORWARDED_FOR)
            timed(crawler_connection, page, CRAWLER, known)
        end = time.monotonic() + seconds
        while time.monotonic() < end or len(refusals) < 10:
            pages.append(timed(page_connection, page, rb.BROWSER_AGENT, rb.FORWARDED_FOR)[0])
            refusals.append(timed(crawler_connection, page, CRAWLER, known)[0])
        page_connection.close()
        crawler_connection.close()
    finally:
        rb.stop_server(server)
    after = log_state(site)
    return {"page": statistics.median(pages), "refusal": statistics.median(refusals), "count": len(refusals),
            "bytes": before[0] == after[0], "mtime": before[1] == after[1] and before[2] == after[2],
            "log_mb": (site / ".llm_log").stat().st_size / 1e6}


def probe(port, page, seconds):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(timed(connection, page, rb.BROWSER_AGENT, rb.FORWARDED_FOR)[0])
        time.sleep(0.01)
    connection.close()
    times.sort()
    return statistics.median(times), rb.percentile(times, 0.9)


def load_row(binary, run_dir, site, page, seconds):
    write_log(site, ENTRIES, 1_500)
    server, port = start(binary, run_dir, site, "load")
    try:
        for _ in range(5):
            probe(port, page, 0.2)
        idle = probe(port, page, seconds)
        wrk = subprocess.Popen(["taskset", "-c", LOAD_CPUS, "wrk", "-t4", "-c4", f"-d{int(seconds) + 4}s", "--timeout", "30s",
                                "-H", f"User-Agent: {CRAWLER}", "-H", f"X-Forwarded-For: {address_of(ENTRIES // 2)}",
                                f"http://127.0.0.1:{port}{page}"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)
        loaded = probe(port, page, seconds)
        output = wrk.communicate(timeout=seconds + 60)[0]
    finally:
        rb.stop_server(server)
    rate = next((line.split()[1] for line in output.splitlines() if line.startswith("Requests/sec")), None)
    if rate is None:
        raise rb.Abort(f"wrk gave no rate:\n{output}")
    return {"idle": idle, "loaded": loaded, "refusals_per_s": rate, "log_mb": (site / ".llm_log").stat().st_size / 1e6}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarn", action="append", required=True, type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    repo = pathlib.Path(__file__).resolve().parent.parent
    (repo / "build").mkdir(exist_ok=True)
    run_dir = pathlib.Path(tempfile.mkdtemp(prefix="crawler-bench-", dir=repo / "build"))
    try:
        subprocess.run(["/usr/bin/python3", repo / "bench" / "generate_site.py", "--seed", str(args.seed),
                        "--out", run_dir / "data"], check=True, stdout=subprocess.DEVNULL)
        site = run_dir / "data" / "site"
        page = (run_dir / "data" / "page.txt").read_text().strip()
        rows = []
        # Interleaved, so that the machine's noise falls on every binary alike.
        for agent_bytes in (100, 8_192):
            for binary in args.quarn:
                result = refusal_row(binary, run_dir, site, page, agent_bytes, args.seconds)
                rows.append((binary, agent_bytes, result))
                print(f"{binary}: {ENTRIES} entries of {agent_bytes} B ({result['log_mb']:.1f} MB): page "
                      f"{result['page']:.2f} ms, refusal {result['refusal']:.2f} ms ({result['count']} refusals), "
                      f"bytes kept {result['bytes']}, mtime kept {result['mtime']}", flush=True)
        loads = []
        for binary in args.quarn:
            result = load_row(binary, run_dir, site, page, args.seconds)
            loads.append((binary, result))
            print(f"{binary}: {result['log_mb']:.1f} MB log, page idle p50 {result['idle'][0]:.2f} ms p90 "
                  f"{result['idle'][1]:.2f} ms, under 4 crawler connections p50 {result['loaded'][0]:.2f} ms p90 "
                  f"{result['loaded'][1]:.2f} ms ({result['refusals_per_s']} refusals/s)", flush=True)

        print()
        print("| quarn | log | page (ms) | refusal (ms) | refusal / page | log bytes, mtime kept |")
        print("|---|---|---|---|---|---|")
        for binary, agent_bytes, r in rows:
            print(f"| {binary.name} | {ENTRIES:,} × {agent_bytes:,} B ({r['log_mb']:.1f} MB) | {r['page']:.2f} | "
                  f"{r['refusal']:.2f} | {r['refusal'] / r['page']:.1f} | {'yes' if r['bytes'] and r['mtime'] else 'no'} |")
        print()
        print("| quarn | log | page idle p50 / p90 (ms) | page under 4 crawlers p50 / p90 (ms) | ratio p50 | refusals/s |")
        print("|---|---|---|---|---|---|")
        for binary, r in loads:
            print(f"| {binary.name} | {r['log_mb']:.1f} MB | {r['idle'][0]:.2f} / {r['idle'][1]:.2f} | "
                  f"{r['loaded'][0]:.2f} / {r['loaded'][1]:.2f} | {r['loaded'][0] / r['idle'][0]:.1f} | "
                  f"{r['refusals_per_s']} |")
        print()
        print("Goals: refusal ≤ 2 × page at 1.5 MB with bytes and mtime kept; refusal ≤ 50 ms at 80 MB; "
              "pages under the crawlers within 3 × idle.")
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
