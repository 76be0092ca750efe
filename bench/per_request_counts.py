#!/usr/bin/python3
"""User instructions and system calls per static-file request, for quarn and nginx.

    per_request_counts.py --build DIR [--requests N] [--only quarn|nginx] [--tool callgrind|strace]

Generates the bench site (bench/generate_site.py, seed 1) and, for each static
target of run_bench.py, starts the server on one CPU and sends it requests
over one keep-alive connection, each after the answer to the one before has
arrived whole. Every count is the difference between a run of 2N requests
and one of N, divided by N, so that start-up, accept and the connection's own
set-up drop out:

- instructions: quarn under callgrind (`--tool callgrind`), user space only;
- system calls: quarn, or nginx's worker, under `strace -f -c`, by name.

Neither depends on the machine's load, unlike the rates of run_bench.py.
"""

import argparse
import collections
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run_bench  # noqa: E402

REPO = run_bench.REPO


def wait_listening(port, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"the server exited with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"nothing listens on port {port}")


def read_answer(sock, pending):
    """One whole answer (head and Content-Length body) from sock; returns the bytes left over."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise SystemExit("the server closed the connection")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise SystemExit("the server closed the connection mid-body")
        rest += chunk
    return rest[length:]


def send_requests(port, path, count):
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: {run_bench.BROWSER_AGENT}\r\n"
               f"X-Forwarded-For: {run_bench.FORWARDED_FOR}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        pending = b""
        for _ in range(count):
            sock.sendall(request)
            pending = read_answer(sock, pending)


def start(argv, env=None):
    return subprocess.Popen(["taskset", "-c", "0", *map(str, argv)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, start_new_session=True)


def stop(process):
    os.killpg(process.pid, signal.SIGINT)
    try:
        _, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        _, err = process.communicate()
    return err.decode(errors="replace")


def callgrind_total(out_file):
    total = 0
    for path in pathlib.Path(out_file).parent.glob(pathlib.Path(out_file).name + "*"):
        for line in path.read_text(errors="replace").splitlines():
            if line.startswith("totals:") or line.startswith("summary:"):
                total += int(line.split()[1])
                break
    return total


def strace_counts(text):
    counts = collections.Counter()
    for line in text.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] += int(fields[3])
    return counts


def quarn_argv(binary, tool, scratch, stem):
    if tool == "callgrind":
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/{stem}.callgrind.%p",
                "--dump-instr=no", binary]
    return ["strace", "-f", "-c", "-o", f"{scratch}/{stem}.strace", binary]


def run_quarn(binary, site, tool, path, count, scratch, stem):
    port = run_bench.free_ports(1)[0]
    config_home = scratch / f"{stem}-config"
    run_bench.write_quarn_config(config_home, site, port)
    env = dict(os.environ, XDG_CONFIG_HOME=str(config_home))
    process = start(quarn_argv(binary, tool, scratch, stem), env)
    wait_listening(port, process)
    time.sleep(0.5)
    send_requests(port, path, count)
    stop(process)
    if tool == "callgrind":
        return callgrind_total(scratch / f"{stem}.callgrind.")
    return strace_counts((scratch / f"{stem}.strace").read_text())


def run_nginx(static_root, page_path, path, count, scratch, stem):
    run_dir = scratch / stem
    run_dir.mkdir()
    ports = dict(zip((run_bench.HTTP1, run_bench.H2C), run_bench.free_ports(2)))
    (run_dir / "nginx-temp").mkdir()
    conf = run_dir / "nginx.conf"
    conf.write_text(run_bench.fill_template(REPO / "bench/conf/nginx.conf.in", {
        "RUN_DIR": run_dir, "STATIC_ROOT": static_root, "PAGE_PATH": page_path,
        "PORT_HTTP1": ports[run_bench.HTTP1], "PORT_H2C": ports[run_bench.H2C],
        "USER_LINE": run_bench.user_line("nginx")}))
    master = start(["nginx", "-p", run_dir, "-c", conf, "-e", run_dir / "nginx-error.log"])
    wait_listening(ports[run_bench.HTTP1], master)
    worker = int(subprocess.run(["pgrep", "-P", str(master.pid), "-f", "nginx: worker"], capture_output=True,
                                text=True).stdout.split()[0])
    tracer = subprocess.Popen(["strace", "-c", "-o", run_dir / "worker.strace", "-p", str(worker)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    send_requests(ports[run_bench.HTTP1], path, count)
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    stop(master)
    return strace_counts((run_dir / "worker.strace").read_text())


def per_request(small, large, count):
    if isinstance(small, int):
        return (large - small) / count
    return {name: (large[name] - small[name]) / count for name in sorted(set(small) | set(large))
            if large[name] != small[name]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build/bench")
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--only", choices=["quarn", "nginx"])
    parser.add_argument("--tool", choices=["callgrind", "strace"])
    parser.add_argument("--rows", default="", help="a regular expression over the target names")
    args = parser.parse_args()
    binary = (args.build / "quarn").resolve()
    with tempfile.TemporaryDirectory(prefix="quarn-counts-") as temp:
        scratch = pathlib.Path(temp)
        data_dir = scratch / "data"
        subprocess.run(["/usr/bin/python3", REPO / "bench/generate_site.py", "--seed", "1", "--out", data_dir],
                       check=True, stdout=subprocess.DEVNULL)
        site = data_dir / "site"
        page_path = (data_dir / "page.txt").read_text().strip()
        static = data_dir / "static"
        (static / page_path.lstrip("/")).mkdir(parents=True)
        for target in run_bench.STATIC_TARGETS:
            (static / target.path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
            (static / target.path.lstrip("/")).write_bytes((site / target.path.lstrip("/")).read_bytes())
        n = args.requests
        for target in run_bench.STATIC_TARGETS:
            if args.rows and not re.search(args.rows, target.name):
                continue
            if args.only != "nginx":
                for tool in ([args.tool] if args.tool else ["callgrind", "strace"]):
                    counts = [run_quarn(binary, site, tool, target.path, k, scratch, f"q-{tool}-{k}-{id(target)}")
                              for k in (n, 2 * n)]
                    result = per_request(*counts, n)
                    label = "user instructions" if tool == "callgrind" else "system calls"
                    if tool == "callgrind":
                        print(f"{target.name} · quarn · {label} per request: {result:,.0f}")
                    else:
                        print(f"{target.name} · quarn · {label} per request: {sum(result.values()):.2f} "
                              + ", ".join(f"{k} {v:.2f}" for k, v in result.items()))
            if args.only != "quarn" and args.tool != "callgrind":
                counts = [run_nginx(static, page_path, target.path, k, scratch, f"n-{k}-{id(target)}")
                          for k in (n, 2 * n)]
                result = per_request(*counts, n)
                print(f"{target.name} · nginx · system calls per request: {sum(result.values()):.2f} "
                      + ", ".join(f"{k} {v:.2f}" for k, v in result.items()))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
