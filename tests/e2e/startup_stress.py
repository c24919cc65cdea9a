"""Starts and stops the Linux service many times, as root, and checks every
start: the running report arrives, the TCP relay serves, no thread of the
process holds any capability (CAP_SYS_MODULE included: the driver-loading
right is kept on Windows only), every thread has no-new-privileges, and
SIGTERM ends it with 0.

Run directly for a long series:
    /usr/bin/python3 tests/e2e/startup_stress.py --count 200
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from helpers import (LINUX_BIN, RecordingHop, exchange, free_port,  # noqa: E402
                     write_config)

KEPT = 0
CAP_KEYS = ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")
RUNNING = b"running (accepts 5"
START_TIMEOUT = 30.0


def thread_failures(pid):
    """What is wrong with the capabilities of each thread of `pid`; a thread
    that ends while it is read is left out."""
    problems = []
    task_dir = f"/proc/{pid}/task"
    tids = os.listdir(task_dir)
    for tid in tids:
        try:
            with open(f"{task_dir}/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except (FileNotFoundError, ProcessLookupError):
            continue
        for key in CAP_KEYS:
            value = int(fields[key].strip(), 16)
            if value & ~KEPT:
                problems.append(f"thread {tid} {key} {value:016x}")
        if fields["NoNewPrivs"].strip() != "1":
            problems.append(f"thread {tid} NoNewPrivs {fields['NoNewPrivs'].strip()}")
    return problems, len(tids)


def wait_running(proc, stderr_path):
    """Waits for the running report or the process's end; gives the stderr."""
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        with open(stderr_path, "rb") as f:
            err = f.read()
        if RUNNING in err or proc.poll() is not None or time.monotonic() > deadline:
            return err
        time.sleep(0.005)


def one_start(binary, folder, hop, index):
    """Starts the service once; gives a list of failures (empty when fine)."""
    listen = free_port()
    config = write_config(folder, "stress.json", 3, [
        {"endpointNum": 1, "type": "tcp", "localIp": "127.0.0.1", "localPort": listen,
         "endpointIp": "127.0.0.1", "endpointPort": hop.port, "paths": []},
        {"endpointNum": 2, "type": "udp", "localIp": "127.0.0.1",
         "localPort": free_port(socket.SOCK_DGRAM),
         "endpointIp": "127.0.0.1", "endpointPort": hop.port, "paths": []},
    ])
    stderr_path = os.path.join(folder, "stderr.txt")
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen([binary, "/zumservice", config], stdout=subprocess.DEVNULL,
                                stderr=err)
    failures = []
    try:
        err = wait_running(proc, stderr_path)
        if RUNNING not in err:
            tail = err.decode("utf-8", "replace").strip().splitlines()[-2:]
            return [f"start {index}: no running report (exit {proc.poll()}): {tail}"]
        problems, threads = thread_failures(proc.pid)
        failures += [f"start {index}: {p}" for p in problems]
        if threads < 4:  # host, signal waiter and at least two relay threads
            failures.append(f"start {index}: only {threads} threads")
        payload = f"ping {index}".encode()
        answer = exchange(listen, payload)
        if answer != b"echo:" + payload:
            failures.append(f"start {index}: relay answered {answer!r}")
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=START_TIMEOUT)
        if code != 0:
            failures.append(f"start {index}: exit code {code} after SIGTERM")
    except (OSError, subprocess.TimeoutExpired) as e:
        failures.append(f"start {index}: {e!r}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return failures


def run(count, binary=LINUX_BIN, progress=None):
    """Starts the service `count` times; gives every failure seen."""
    failures = []
    hop = RecordingHop()
    try:
        with tempfile.TemporaryDirectory(prefix="gavo-startup-") as folder:
            for i in range(count):
                failures += one_start(binary, folder, hop, i)
                if progress:
                    progress(i + 1, failures)
    finally:
        hop.close()
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=200, help="number of starts (200)")
    parser.add_argument("--binary", default=LINUX_BIN, help="the Linux service binary")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("startup stress: needs root, skipped")
        return 0

    def progress(done, failures):
        if done % 50 == 0 or done == args.count:
            print(f"startup stress: {done}/{args.count} starts, {len(failures)} failures",
                  flush=True)

    started = time.monotonic()
    failures = run(args.count, args.binary, progress)
    for f in failures:
        print(f"  {f}")
    failed_starts = len({f.split(":", 1)[0] for f in failures})
    print(f"startup stress: {args.count} starts, {failed_starts} failed, "
          f"{time.monotonic() - started:.1f}s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
