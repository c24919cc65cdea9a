"""Pieces shared by the stress suites and the soak: the Linux service run in
the foreground with its descriptors, threads and memory sampled through
/proc, and the load driver (gavo_load) spoken to line by line."""

import json
import os
import resource
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))

from helpers import LINUX_BIN, ROOT, free_port, wait_for, write_config  # noqa: E402,F401

LOAD_BIN = os.path.join(ROOT, "build", "linux", "tests", "stress", "gavo_load")


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


class Service:
    """The Linux service on one configuration, run in the foreground as the
    test's user (root here). nofile sets both limits of RLIMIT_NOFILE: the
    service raises its soft limit to the hard one, so both must be low."""

    def __init__(self, config, folder, nofile=None, user=None):
        self.config = str(config)
        self.folder = str(folder)
        self.stderr_path = os.path.join(self.folder, "stderr.txt")
        self.nofile = nofile
        self.user = user
        self.proc = None

    def start(self, wait=True):
        def limits():
            if self.nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
            if self.user is not None:
                os.setgid(self.user)
                os.setuid(self.user)
        err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([LINUX_BIN, "/zumservice", self.config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err, preexec_fn=limits)
        err.close()
        if wait:
            wait_for(lambda: "running (accepts 5" in self.stderr() or self.proc.poll() is not None,
                     timeout=30, what="the running report")
            assert self.proc.poll() is None, self.stderr()
        return self

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        return read_text(self.stderr_path) if os.path.exists(self.stderr_path) else ""

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def sockets(self):
        n = 0
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def rss_kib(self):
        for line in read_text(f"/proc/{self.pid}/status").splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def sample(self):
        return {"fds": self.fds(), "threads": self.threads(), "rss_kib": self.rss_kib()}

    def quiet_fds(self, timeout=10):
        """The descriptor count once it has stopped changing (pairs that just
        ended close on the relay's threads a moment later)."""
        deadline = time.monotonic() + timeout
        last = self.fds()
        while time.monotonic() < deadline:
            time.sleep(0.3)
            now = self.fds()
            if now == last:
                return now
            last = now
        return last

    def settle(self, target_fds, timeout=10):
        """Waits until the descriptor count is back at target_fds or below."""
        try:
            wait_for(lambda: self.fds() <= target_fds, timeout=timeout, what="descriptors back")
        except AssertionError:
            pass
        return self.fds()

    def stop(self, timeout=30):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def dump(self):
        """The ring log's lines (without their time), read after the stop."""
        out = os.path.join(self.folder, "dump.txt")
        subprocess.run([LINUX_BIN, "/dumplog", self.folder, out], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [line.split(": ", 1)[1] for line in read_text(out).splitlines() if ": " in line]


def tcp_endpoint(listen, hop_port, kind="tcp", nodes=(), **extra):
    ep = {"endpointNum": 1, "type": kind, "localIp": "127.0.0.1", "localPort": listen,
          "endpointIp": "127.0.0.1", "endpointPort": hop_port,
          "paths": [{"inIp": a, "inPort": p, "outIp": o} for a, p, o in nodes]}
    ep.update(extra)
    return ep


class Load:
    """The load driver: one process playing the clients and an echo next hop."""

    def __init__(self, header_skip=0):
        self.proc = subprocess.Popen([LOAD_BIN, "--header-skip", str(header_skip)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        info = self._answer(30)
        self.hop_tcp = info["hop_tcp"]
        self.hop_udp = info["hop_udp"]

    def _answer(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError(f"load driver gave no answer within {timeout}s")
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("load driver ended")
        return json.loads(line)

    def cmd(self, text, timeout):
        """Runs one command; timeout (s) bounds the wait for its answer."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self._answer(timeout)

    def open(self, port, n, timeout_ms=60000):
        return self.cmd(f"open {port} {n} {timeout_ms}", timeout_ms / 1000 + 30)

    def exchange(self, nbytes, timeout_ms=60000):
        return self.cmd(f"exchange {nbytes} {timeout_ms}", timeout_ms / 1000 + 30)

    def close_all(self, mode="fin", timeout_ms=30000):
        return self.cmd(f"close {mode} {timeout_ms}", timeout_ms / 1000 + 30)

    def wait_closed(self, timeout_ms):
        return self.cmd(f"wait_closed {timeout_ms}", timeout_ms / 1000 + 30)

    def churn(self, port, seconds, conc, nbytes):
        return self.cmd(f"churn {port} {seconds} {conc} {nbytes}", seconds + 60)

    def udp(self, port, n, nbytes, timeout_ms=60000):
        return self.cmd(f"udp {port} {n} {nbytes} {timeout_ms}", timeout_ms / 1000 + 30)

    def udpchurn(self, port, seconds, rate, nbytes):
        return self.cmd(f"udpchurn {port} {seconds} {rate} {nbytes}", seconds + 60)

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
