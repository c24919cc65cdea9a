#!/usr/bin/env python3
"""The io_uring upper bound (bench/uring_probe.cpp) against the product's
epoll loop (build/linux/gavozum), in one run, on the same core.

  cmake --build build/linux -j4 --target gavozum netload uring_probe
  sudo /usr/bin/python3 bench/uring_compare.py [--rounds 3] [--seconds 4] [--profile]

First both relays must pass a byte check through the echo server (random
payloads of 0 B to 4 MiB, a half-close after each, many at once; and an
echo that closes first). Then interleaved rounds, the two sides in
alternating order: connections/s with 32 at once (connect, 64 B echo,
close) and the forwarder's CPU per connection, then the 64 B round trip.
Then system calls per connection (perf stat, io_uring_enter included) and,
with --profile, a perf profile of each side in both tests. The forwarder
runs alone on one core, load generator and servers on another. Prints a
Markdown table; the figures go to bench/results/uring-compare.json.
"""
import argparse
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as B  # noqa: E402

PROBE = os.path.join(B.ROOT, "build", "linux", "bench", "uring_probe")


class ProbePeer:
    """uring_probe as a peer of run.py's helpers (count_syscalls, profile):
    one listener, relaying to the echo server."""

    def __init__(self, work, servers, cpus, target="echo"):
        self.name = "uring_probe"
        self.kind = "uring_probe"
        self.work = work
        self.servers = servers
        self.cpus = cpus
        self.target = target
        self.proc = None
        self.ports = {"echo": B.free_port()}

    def start(self):
        for _ in range(3):
            if self._start():
                return
            self.ports = {"echo": B.free_port()}
        raise RuntimeError("uring_probe did not start")

    def _start(self):
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus, PROBE, str(self.ports["echo"]),
                                      str(self.servers[self.target])],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     preexec_fn=B.raise_nofile)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            B.log(f"  uring_probe: {line}")
            self.stop()
            return False
        end = time.time() + 10
        while time.time() < end:
            if B.echo_once(self.ports["echo"], 2) is None:
                return True
            time.sleep(0.05)
        self.stop()
        return False

    def pids(self):
        return [self.proc.pid] if self.proc else []

    def stop(self):
        if not self.proc:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None


def exchange(port, payload, timeout=30):
    """Sends payload, half-closes, reads until the end: what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        err = []

        def write():
            try:
                s.sendall(payload)
                s.shutdown(socket.SHUT_WR)
            except OSError as e:
                err.append(e)

        w = threading.Thread(target=write)
        w.start()
        got = bytearray()
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += chunk
        w.join()
        if err:
            raise err[0]
        return bytes(got)


def byte_check(port, close_first_port=None):
    """What went wrong relaying through port, or None."""
    rng = random.Random(7)
    sizes = [0, 1, 63, 64, 65, 4096, 65536, 100001, 1 << 20, 4 << 20] + \
            [rng.randrange(1, 300000) for _ in range(22)]
    bad = []

    def one(n):
        data = rng.randbytes(n)
        try:
            back = exchange(port, data)
        except OSError as e:
            bad.append(f"{n} B: {e}")
            return
        if back != data:
            bad.append(f"{n} B: {len(back)} B came back, first difference at "
                       f"{next((i for i, (a, b) in enumerate(zip(back, data)) if a != b), min(len(back), n))}")

    threads = [threading.Thread(target=one, args=(n,)) for n in sizes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if close_first_port:
        # The far end closes first, once 64 B went back: the relay must pass
        # that end on and close once the client has closed too.
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", close_first_port), timeout=10) as s:
                s.settimeout(10)
                msg = rng.randbytes(64)
                s.sendall(msg)
                got = b""
                while True:
                    c = s.recv(4096)
                    if not c:
                        break
                    got += c
                if got != msg:
                    bad.append(f"echo_close: {len(got)} B, {'same' if got == msg[:len(got)] else 'other'} bytes")
    return "; ".join(bad) or None


def measure(peer, seconds):
    """One round of one side: connections/s, CPU per connection, round trip."""
    r = {}
    peer.start()
    try:
        p = peer.ports
        pids = peer.pids()
        B.netload("rtt", B.addr(p["echo"]), 0.05)
        c0 = B.cpu_seconds(pids)
        c = B.netload("cps", B.addr(p["echo"]), 32, seconds)
        r["conn_s"] = c["conn_s"]
        r["conn_errors"] = c["errors"]
        r["cpu_us_conn"] = (B.cpu_seconds(pids) - c0) / max(1, c["total"]) * 1e6
        # One at a time: no two connections' events share a wake-up, so
        # whatever a loop turn costs is paid per connection.
        c0 = B.cpu_seconds(pids)
        c = B.netload("cps", B.addr(p["echo"]), 1, seconds)
        r["conn1_s"] = c["conn_s"]
        r["cpu_us_conn1"] = (B.cpu_seconds(pids) - c0) / max(1, c["total"]) * 1e6
        c0 = B.cpu_seconds(pids)
        t = B.netload("rtt", B.addr(p["echo"]), seconds)
        r["rtt_p50_us"], r["rtt_p99_us"] = t["p50_us"], t["p99_us"]
        r["cpu_us_rtt"] = (B.cpu_seconds(pids) - c0) / max(1, t["samples"]) * 1e6
        r["threads"] = sum(len(os.listdir(f"/proc/{x}/task")) for x in pids)
    finally:
        peer.stop()
    return r


KEYS = [("conn_s", "connections/s (32 at once)", "{:.0f}"),
        ("cpu_us_conn", "forwarder CPU µs per connection", "{:.1f}"),
        ("conn1_s", "connections/s (one at a time)", "{:.0f}"),
        ("cpu_us_conn1", "forwarder CPU µs per connection, one at a time", "{:.1f}"),
        ("syscalls_conn", "system calls per connection", "{:.2f}"),
        ("rtt_p50_us", "64 B round trip p50 µs", "{:.1f}"),
        ("rtt_p99_us", "64 B round trip p99 µs", "{:.1f}"),
        ("cpu_us_rtt", "forwarder CPU µs per round trip", "{:.1f}")]


def table(summary):
    out = ["| figure | gavozum (epoll) | uring_probe | probe / gavozum |", "|---|---|---|---|"]
    for key, label, f in KEYS:
        g, u = summary["gavozum"].get(key), summary["uring_probe"].get(key)
        ratio = f"{u / g:.2f}" if g and u is not None else "–"
        out.append(f"| {label} | {f.format(g) if g is not None else '–'} | "
                   f"{f.format(u) if u is not None else '–'} | {ratio} |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--forwarder-core", default="12")
    ap.add_argument("--load-core", default="13")
    ap.add_argument("--profile", action="store_true")
    args = ap.parse_args()
    B.FORWARDER_CORE, B.LOAD_CORE = args.forwarder_core, args.load_core
    for exe in (B.GAVOZUM, B.NETLOAD, PROBE):
        if not os.path.exists(exe):
            sys.exit(f"{exe} missing: cmake --build build/linux --target gavozum netload uring_probe")

    work = tempfile.mkdtemp(prefix="uring-compare-")
    B.make_cert(work)
    srv = subprocess.Popen(["taskset", "-c", B.LOAD_CORE, B.NETLOAD, "serve",
                            os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                           preexec_fn=B.raise_nofile)
    servers = json.loads(srv.stdout.readline())
    peers = {"gavozum": B.Peer("gavozum", work, servers, False, cpus=B.FORWARDER_CORE),
             "uring_probe": ProbePeer(work, servers, B.FORWARDER_CORE)}
    result = {"started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
              "kernel": os.uname().release, "seconds": args.seconds,
              "forwarder_core": B.FORWARDER_CORE, "load_core": B.LOAD_CORE,
              "rounds": [], "syscalls": {}, "checks": {}, "profiles": {}}
    try:
        # Byte check first: a figure of a relay that loses bytes is worthless.
        close_first = ProbePeer(work, servers, B.FORWARDER_CORE, target="echo_close")
        for name, peer in peers.items():
            peer.start()
            try:
                other = None
                if name == "uring_probe":
                    close_first.start()
                    other = close_first.ports["echo"]
                else:
                    other = peer.ports["echo_close"]
                why = byte_check(peer.ports["echo"], other)
            finally:
                peer.stop()
                close_first.stop()
            result["checks"][name] = why or "ok"
            B.log(f"byte check {name}: {why or 'ok'}")
            if why:
                sys.exit(f"{name} relays wrongly: {why}")

        for i in range(args.rounds):
            order = list(peers) if i % 2 == 0 else list(reversed(peers))
            rnd = {}
            for name in order:
                rnd[name] = measure(peers[name], args.seconds)
                B.log(f"round {i + 1} {name}: {json.dumps(rnd[name])}")
            result["rounds"].append(rnd)

        for name, peer in peers.items():
            s = B.count_syscalls(peer, min(args.seconds, 2.0))
            result["syscalls"][name] = s
            B.log(f"system calls {name}: {round(s['total'], 2)} {s['windows']} {s['top']}")

        if args.profile:
            out_dir = os.path.join(B.RESULTS, "uring-perf")
            os.makedirs(out_dir, exist_ok=True)
            for name, peer in peers.items():
                for test in ("cps", "rtt"):
                    _, data, report = B.profile(peer, test, min(args.seconds, 3.0), out_dir)
                    result["profiles"][f"{name}-{test}"] = report
                    B.log(f"profile {name} {test}: {data}")
    finally:
        srv.stdin.close()
        srv.wait(timeout=30)

    summary = {}
    for name in peers:
        s = {}
        for key, _, _ in KEYS:
            if key == "syscalls_conn":
                s[key] = result["syscalls"][name]["total"]
            else:
                s[key] = B.median([r[name].get(key) for r in result["rounds"]])
        summary[name] = s
    result["summary"] = summary
    os.makedirs(B.RESULTS, exist_ok=True)
    with open(os.path.join(B.RESULTS, "uring-compare.json"), "w") as f:
        json.dump(result, f, indent=1)
    print(table(summary))
    for name in peers:
        print(f"\n{name} system calls per connection: {result['syscalls'][name]['top']}")
    for key, report in result["profiles"].items():
        print(f"\n### {key}\n" + "\n".join(report[0].splitlines()[:25]))


if __name__ == "__main__":
    main()
