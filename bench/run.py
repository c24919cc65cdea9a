#!/usr/bin/python3
"""Side-by-side loopback benchmark of gavozum and general-purpose forwarders.

Peers: direct (client straight to the server, the physical reference),
gavozum (build/linux/gavozum /zumservice in the foreground), nginx (stream
module), haproxy (TCP mode) and haproxy-splice (haproxy with kernel
splicing). The load generator and the servers are
build/linux/bench/netload (bench/netload.cpp). Every forwarder runs pinned to
core 0, the load generator and the servers to core 1. Rounds are interleaved
(direct, gavozum, nginx, haproxy, haproxy-splice, direct, ...), each forwarder started afresh
per round, and each peer's ratio to direct is taken within its round; the
report gives medians over the rounds. Then the scaling section: each
forwarder on 1, 2 and 4 cores (the steps that fit), the load and the servers
growing with it on cores of their own.

Run as root (make bench). BENCH_QUICK=1 or --quick: shorter windows, fewer
idle connections. Writes bench/results/<UTC time>.json and latest.json,
docs/performance.png and docs/performance.md.
"""

import argparse
import datetime
import json
import os
import platform
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import targets  # noqa: E402  (bench/targets.py)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
import wine as e2e_wine  # noqa: E402  (tests/e2e/wine.py)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GAVOZUM = os.path.join(ROOT, "build", "linux", "gavozum")
NETLOAD = os.path.join(ROOT, "build", "linux", "bench", "netload")
# The Windows build's idle-pair measurement (bench/idle_pairs.cpp), run under
# Wine in the build's own prefix by the build's launcher.
WIN_IDLE_PAIRS = os.path.join(ROOT, "build", "windows", "bench", "idle_pairs.exe")
WIN_PREFIX = os.path.join(ROOT, "build", "windows", "wineprefix")
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run")
WIN_IDLE_COUNT = 500
# The Windows build's relay itself (gavozum.exe as a service of that prefix),
# for the round trip and connection rows under Wine.
WIN_BUILD = os.path.join(ROOT, "build", "windows")
WINESERVER = "/usr/lib/wine/wineserver"
WIN_SERVICE = "GavoZum$winbench"
RESULTS = os.path.join(ROOT, "bench", "results")
DOCS = os.path.join(ROOT, "docs")
# What the peers and the report need from Debian (the Makefile passes its BENCH_PACKAGES).
PACKAGES = os.environ.get("BENCH_PACKAGES", "").split() or [
    "nginx", "libnginx-mod-stream", "haproxy", "python3-matplotlib", "linux-perf", "strace"]
FORWARDER_CORE = "0"
LOAD_CORE = "1"
TLS_NAME = "bench.local"
# haproxy-splice: haproxy with kernel splicing (option splice-auto), its
# fastest bulk setting, as a column of its own.
PEERS = ["direct", "gavozum", "nginx", "haproxy", "haproxy-splice"]
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The TCP relays every forwarder is given. echo_close: to an echo server that
# closes first (the scaling section's connections).
TCP_RELAYS = ("echo", "source", "tls_echo", "tls_source", "echo_close")
COLORS = {"direct": "#999999", "gavozum": "#d62728", "nginx": "#2ca02c", "haproxy": "#1f77b4",
          "haproxy-splice": "#17becf"}

# Rows of the table: key, label, unit kind. "higher" rows get a ratio to direct.
ROWS = [
    ("bulk1_gbit", "TCP bulk, 1 stream, Gbit/s", "higher"),
    ("bulk4_gbit", "TCP bulk, 4 streams, Gbit/s", "higher"),
    ("conn_s", "connections/s (32 concurrent: connect, 64 B echo, close)", "higher"),
    ("cpu_us_conn", "forwarder CPU µs per connection", "lower"),
    ("syscalls_conn", "system calls per connection", "lower"),
    ("rtt_p50_us", "64 B round trip p50, µs", "lower"),
    ("rtt_p99_us", "64 B round trip p99, µs", "lower"),
    ("udp64_16_dps", "UDP 64 B datagrams/s, 16 source ports", "higher"),
    ("udp1400_16_dps", "UDP 1400 B datagrams/s, 16 source ports", "higher"),
    ("udp64_1_dps", "UDP 64 B datagrams/s, 1 source port", "higher"),
    ("udp1400_1_dps", "UDP 1400 B datagrams/s, 1 source port", "higher"),
    ("rss_tcp_pair", "resident bytes per idle relayed TCP connection", "lower"),
    ("rss_udp_flow", "resident bytes per idle UDP flow", "lower"),
    ("win_alloc_tcp_pair", "allocated bytes per idle TCP pair, Windows build under Wine (sanity only)",
     "lower"),
    ("win_rtt_p50_us", "64 B round trip p50, µs, Windows build under Wine (sanity only)", "lower"),
    ("win_rtt_p99_us", "64 B round trip p99, µs, Windows build under Wine (sanity only)", "lower"),
    ("win_conn_s", "connections/s, Windows build under Wine (sanity only)", "higher"),
    ("win_cpu_us_conn", "gavozum.exe CPU µs per connection under Wine, wineserver not included "
     "(sanity only)", "lower"),
    ("win_server_cpu_us_conn", "wineserver CPU µs per connection beside it (sanity only)", "lower"),
    ("cpu_s_gb", "forwarder CPU s per GB (4 streams)", "lower"),
    ("tls_bulk_gbit", "tcps bulk, 1 stream, Gbit/s", "higher"),
    ("tls_hs_s", "tcps full handshakes/s (32 concurrent)", "higher"),
    ("cpu_us_tls_hs", "forwarder CPU µs per tcps handshake", "lower"),
]
LOSS_OF = {
    "udp64_16_dps": "udp64_16_loss",
    "udp1400_16_dps": "udp1400_16_loss",
    "udp64_1_dps": "udp64_1_loss",
    "udp1400_1_dps": "udp1400_1_loss",
}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def cpu_set(cpus):
    """The cores of a taskset list such as "0", "0-3" or "4,5"."""
    cores = set()
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def free_port(kind=socket.SOCK_STREAM):
    """A free port below the ephemeral range, so that none of the benchmark's
    own outgoing connections can take it between rounds."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        low = 32768
    for _ in range(200):
        port = random.randrange(10000, max(10001, low))
        try:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ensure_packages():
    missing = []
    for p in PACKAGES:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True)
        if "install ok installed" not in r.stdout:
            missing.append(p)
    if missing:
        log("installing:", " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                       check=True, env=env, stdout=subprocess.DEVNULL)


def nofile_limit():
    """The descriptors a forwarder may have: what raise_nofile gets."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return min(soft, 1 << 20)


def raise_nofile():
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (1 << 20, 1 << 20))
    except (ValueError, OSError):  # a container may cap even root: take its hard limit
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def netload(*args, timeout=120):
    cmd = ["taskset", "-c", LOAD_CORE, NETLOAD] + [str(a) for a in args]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                       preexec_fn=raise_nofile)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def proc_children(pid):
    kids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    kids.append(int(d))
            except OSError:
                pass
    return kids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / CLK_TCK


def rss_bytes(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def bound_inodes(port, proto):
    """Inodes of the sockets on 127.0.0.1:port (TCP: listening, UDP: bound)."""
    want = f"0100007F:{port:04X}"
    state = "0A" if proto == "tcp" else "07"
    inodes = set()
    try:
        with open(f"/proc/net/{proto}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1] == want and fields[3] == state:
                    inodes.add(fields[9])
    except OSError:
        pass
    return inodes


def socket_inodes(pids):
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            pass
    return inodes


def echo_once(port, timeout):
    """One 64 B exchange with the echo server through port: what went
    wrong, or None."""
    msg = b"w" * 64
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                chunk = s.recv(len(msg) - len(got))
                if not chunk:
                    return "peer closed"
                got += chunk
    except socket.timeout:
        return f"timed out after {timeout} s"
    except OSError as e:
        return e.strerror or str(e)
    return None


def wait_ready(peer, timeout=15):
    """Returns once the forwarder relays: every socket on its ports is its
    own, and a 64 B echo comes back through its echo port. A port that
    another program holds (a busy machine reuses ports) raises at once, so
    that the caller moves the forwarder to other ports. A listener accepts
    in the kernel before the process behind it relays anything, so an accept
    alone proves nothing."""
    ports = [("tcp", peer.ports[k]) for k in TCP_RELAYS]
    if peer.has("udp"):
        ports.append(("udp", peer.ports["udp"]))
    end = time.time() + timeout
    why = "not listening yet"
    while time.time() < end:
        if peer.proc.poll() is not None:
            raise RuntimeError(f"{peer.name} ended at start")
        # The ports' sockets before the forwarder's descriptors: a socket the
        # forwarder opens meanwhile is then among its descriptors. One that is
        # not is another program's, unless it was closed meanwhile: look again.
        held = {(proto, port): bound_inodes(port, proto) for proto, port in ports}
        ours = socket_inodes(peer.pids())
        missing = False
        for proto, port in ports:
            other = held[proto, port] - ours
            if other and other & bound_inodes(port, proto) - socket_inodes(peer.pids()):
                raise RuntimeError(f"{proto}/127.0.0.1:{port} is held by another program")
            missing = missing or not held[proto, port]
        if not missing:
            why = echo_once(peer.ports["echo"], 2)
            if why is None:
                return
        time.sleep(0.05)
    raise RuntimeError(f"{peer.name} does not relay on 127.0.0.1:{peer.ports['echo']}: {why}")


class Peer:
    """One forwarder (or none, for direct): its configuration and process."""

    def __init__(self, name, work, servers, quick, cpus=FORWARDER_CORE):
        self.name = name
        self.kind = name.split("-")[0]  # the program: gavozum, nginx or haproxy
        self.work = work
        self.servers = servers
        self.proc = None
        self.config_text = ""
        # The cores the forwarder is pinned to; nginx gets as many workers,
        # haproxy as many threads, gavozum sizes its threads by them itself.
        self.cpus = cpus
        self.cores = len(cpu_set(cpus))
        if name == "direct":
            self.ports = {k: servers[k] for k in ("echo", "source", "udp", "echo_close")}
            return
        self._configure()

    def _configure(self):
        self.ports = {k: free_port(socket.SOCK_DGRAM if k == "udp" else socket.SOCK_STREAM)
                      for k in TCP_RELAYS + ("udp",)}
        getattr(self, "_config_" + self.kind)()

    # ---- configurations
    def _config_gavozum(self):
        d = os.path.join(self.work, "gavozum")
        os.makedirs(d, exist_ok=True)
        shutil.copy(os.path.join(self.work, "cert.pem"), os.path.join(d, "ca.pem"))
        eps = []
        for i, (key, kind) in enumerate([("echo", "tcp"), ("source", "tcp"), ("udp", "udp"),
                                         ("tls_echo", "tcps"), ("tls_source", "tcps"),
                                         ("echo_close", "tcp")], 1):
            ep = {"endpointNum": i, "type": kind, "localIp": "127.0.0.1",
                  "localPort": self.ports[key], "endpointIp": "127.0.0.1",
                  "endpointPort": self.servers[key], "paths": []}
            if kind == "tcps":
                ep.update({"tlsServerName": TLS_NAME, "tlsRootCaFile": "ca.pem"})
            eps.append(ep)
        self.config_text = json.dumps({"clientId": 1, "endpoints": eps}, indent=2)
        self.config_path = os.path.join(d, "bench.json")
        with open(self.config_path, "w") as f:
            f.write(self.config_text)

    def _config_nginx(self):
        d = os.path.join(self.work, self.name)
        os.makedirs(d, exist_ok=True)
        ca = os.path.join(self.work, "cert.pem")
        p, s = self.ports, self.servers
        tls = (f"proxy_ssl on; proxy_ssl_verify on; proxy_ssl_trusted_certificate {ca};\n"
               f"        proxy_ssl_name {TLS_NAME}; proxy_ssl_server_name on;"
               f" proxy_ssl_session_reuse off;")
        self.config_text = f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process on;
worker_processes {self.cores};
worker_rlimit_nofile {nofile_limit()};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 20000; }}
stream {{
    proxy_connect_timeout 10s;
    proxy_timeout 10m;
    server {{ listen 127.0.0.1:{p['echo']} reuseport; proxy_pass 127.0.0.1:{s['echo']}; }}
    server {{ listen 127.0.0.1:{p['source']} reuseport; proxy_pass 127.0.0.1:{s['source']}; }}
    server {{ listen 127.0.0.1:{p['udp']} udp reuseport; proxy_pass 127.0.0.1:{s['udp']}; }}
    server {{ listen 127.0.0.1:{p['tls_echo']} reuseport; proxy_pass 127.0.0.1:{s['tls_echo']};
        {tls} }}
    server {{ listen 127.0.0.1:{p['tls_source']} reuseport; proxy_pass 127.0.0.1:{s['tls_source']};
        {tls} }}
    server {{ listen 127.0.0.1:{p['echo_close']} reuseport; proxy_pass 127.0.0.1:{s['echo_close']}; }}
}}
"""
        self.config_path = os.path.join(d, "nginx.conf")
        with open(self.config_path, "w") as f:
            f.write(self.config_text)

    def _config_haproxy(self):
        d = os.path.join(self.work, self.name)
        os.makedirs(d, exist_ok=True)
        ca = os.path.join(self.work, "cert.pem")
        p, s = self.ports, self.servers
        tls = f"ssl verify required ca-file {ca} sni str({TLS_NAME}) verifyhost {TLS_NAME} no-ssl-reuse"
        # Kernel splicing moves the bytes between the sockets without copying
        # them through haproxy where it pays (splice-auto: haproxy decides).
        splice = "    option splice-auto\n" if self.name == "haproxy-splice" else ""
        # Two descriptors per connection, and with splicing half a pipe's two.
        maxconn = nofile_limit() // (3 if splice else 2) - 100
        self.config_text = f"""global
    nbthread {self.cores}
    maxconn {maxconn}
defaults
    mode tcp
{splice}    timeout connect 10s
    timeout client 10m
    timeout server 10m
listen echo
    bind 127.0.0.1:{p['echo']}
    server s 127.0.0.1:{s['echo']}
listen source
    bind 127.0.0.1:{p['source']}
    server s 127.0.0.1:{s['source']}
listen tls_echo
    bind 127.0.0.1:{p['tls_echo']}
    server s 127.0.0.1:{s['tls_echo']} {tls}
listen tls_source
    bind 127.0.0.1:{p['tls_source']}
    server s 127.0.0.1:{s['tls_source']} {tls}
listen echo_close
    bind 127.0.0.1:{p['echo_close']}
    server s 127.0.0.1:{s['echo_close']}
"""
        self.config_path = os.path.join(d, "haproxy.cfg")
        with open(self.config_path, "w") as f:
            f.write(self.config_text)

    # ---- process
    def command(self):
        pin = ["taskset", "-c", self.cpus]
        if self.kind == "gavozum":
            return pin + [GAVOZUM, "/zumservice", self.config_path]
        if self.kind == "nginx":
            return pin + ["nginx", "-e", os.path.join(self.work, self.name, "error.log"),
                          "-p", os.path.join(self.work, self.name), "-c", self.config_path]
        return pin + ["haproxy", "-db", "-f", self.config_path]

    def start(self):
        if self.name == "direct":
            return
        for attempt in range(3):
            try:
                return self._start()
            except RuntimeError as e:
                self.stop()
                log(f"  {self.name} did not start ({e}); again on other ports")
                self._configure()
        self._start()

    def _start(self):
        out = open(os.path.join(self.work, self.name + ".out"), "ab")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=out, preexec_fn=raise_nofile)
        out.close()
        # Every worker up before the first measurement.
        want = self.cores if self.kind == "nginx" else 0
        end = time.time() + 10
        while (len(proc_children(self.proc.pid)) < want and time.time() < end
               and self.proc.poll() is None):
            time.sleep(0.05)
        try:
            wait_ready(self)
        except RuntimeError as e:
            with open(os.path.join(self.work, self.name + ".out"), errors="replace") as f:
                raise RuntimeError(f"{e}; {f.read()[-400:].strip()}") from None

    def pids(self):
        if not self.proc:
            return []
        return [self.proc.pid] + proc_children(self.proc.pid)

    def stop(self):
        if not self.proc:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def has(self, test):
        if self.name == "direct":
            return not test.startswith("tls")
        if self.kind == "haproxy":
            return not test.startswith("udp") and test != "rss_udp_flow"
        return True


def addr(port):
    return f"127.0.0.1:{port}"


def run_peer_round(peer, cfg, index):
    """All measurements of one peer in one round: a dict of figures."""
    r = {}
    peer.start()
    try:
        p = peer.ports  # after the start: it may have moved to other ports
        pids = peer.pids()
        fwd = bool(pids)
        # Idle memory first, on a fresh process that has relayed one connection.
        netload("rtt", addr(p["echo"]), 0.05)
        if fwd and index < cfg["idle_rounds"]:
            time.sleep(0.2)
            r["rss_tcp_pair"] = idle_rss(peer, "idle-tcp", p["echo"], cfg["idle"])
            if peer.has("udp"):
                # On a fresh process too: the closed TCP pairs leave freed
                # memory in the allocator's heaps, resident, which the flows
                # would take up without growing the process at all.
                peer.stop()
                peer.start()
                pids, p = peer.pids(), peer.ports
                netload("rtt", addr(p["echo"]), 0.05)
                time.sleep(0.2)
                r["rss_udp_flow"] = idle_rss(peer, "idle-udp", p["udp"], cfg["idle"])
        T = cfg["seconds"]
        b = netload("bulk", addr(p["source"]), 1, T)
        r["bulk1_gbit"] = b["gbit_s"]
        c0 = cpu_seconds(pids)
        b = netload("bulk", addr(p["source"]), 4, T)
        r["bulk4_gbit"] = b["gbit_s"]
        if fwd:
            r["cpu_s_gb"] = (cpu_seconds(pids) - c0) / (b["total_bytes"] / 1e9)
        c0 = cpu_seconds(pids)
        c = netload("cps", addr(p["echo"]), 32, T)
        r["conn_s"] = c["conn_s"]
        r["conn_errors"] = c["errors"]
        if fwd:
            r["cpu_us_conn"] = (cpu_seconds(pids) - c0) / max(1, c["total"]) * 1e6
        t = netload("rtt", addr(p["echo"]), T)
        r["rtt_p50_us"], r["rtt_p99_us"] = t["p50_us"], t["p99_us"]
        if peer.has("udp"):
            for size in (64, 1400):
                for ports in (16, 1):
                    u = netload("udp", addr(p["udp"]), size, ports, T, cfg["udp_window"])
                    r[f"udp{size}_{ports}_dps"] = u["dgram_s"]
                    r[f"udp{size}_{ports}_loss"] = u["loss_pct"]
        if peer.has("tls"):
            r["tls_bulk_gbit"] = netload("bulk", addr(p["tls_source"]), 1, T)["gbit_s"]
            c0 = cpu_seconds(pids)
            h = netload("cps", addr(p["tls_echo"]), 32, T)
            r["tls_hs_s"] = h["conn_s"]
            r["tls_errors"] = h["errors"]
            if fwd:
                r["cpu_us_tls_hs"] = (cpu_seconds(pids) - c0) / max(1, h["total"]) * 1e6
    finally:
        peer.stop()
    return r


# ---------------------------------------------------------------- scaling

# Forwarder cores per step. A step of N cores needs 3 N: the forwarder's N,
# N for the load generator (one netload process per core) and N for the
# servers (one per core, sharing their ports), so that at every step the
# forwarder, not the load, is what runs out of cores.
SCALE_STEPS = (1, 2, 4)
SCALE_KEYS = ("conn_s", "bulk4_gbit")
# netload serve's ports, in the order of its PORTS argument.
SERVER_PORTS = ("echo", "sink", "source", "udp", "tls_echo", "tls_source", "echo_close")
SCALE_LABELS = {"conn_s": "connections/s (32 concurrent per generator process)",
                "bulk4_gbit": "TCP bulk, 4 streams in all, Gbit/s"}


def scaling_steps(cores):
    return [n for n in SCALE_STEPS if 3 * n <= cores]


def scaling_layout(n, cores):
    """(forwarder, generator, servers) first cores of a step: the top 3 n
    cores of the machine, away from cores 0 and 1, where the table's
    forwarders and load run and where other work is often pinned."""
    base = cores - 3 * n
    return base, base + n, base + 2 * n


def cpu_range(first, count):
    return str(first) if count == 1 else f"{first}-{first + count - 1}"


def netload_many(jobs, timeout=120):
    """netload commands run at once, each pinned to its own core: their
    results, in order."""
    procs = []
    try:
        for core, args in jobs:
            procs.append(subprocess.Popen(["taskset", "-c", str(core), NETLOAD] +
                                          [str(a) for a in args],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True, preexec_fn=raise_nofile))
        results = []
        for p, (core, args) in zip(procs, jobs):
            out, err = p.communicate(timeout=timeout)
            if p.returncode != 0:
                raise RuntimeError(f"netload {' '.join(map(str, args))}: {err.strip()}")
            results.append(json.loads(out.strip().splitlines()[-1]))
        return results
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


class ScaleServers:
    """N netload servers, one per core, on the same ports (SO_REUSEPORT)."""

    def __init__(self, work, cores):
        self.work, self.cores, self.procs = work, cores, []

    def __enter__(self):
        for attempt in range(3):
            self.ports = {k: free_port(socket.SOCK_DGRAM if k == "udp" else socket.SOCK_STREAM)
                          for k in SERVER_PORTS}
            arg = ",".join(str(self.ports[k]) for k in SERVER_PORTS)
            try:
                for core in self.cores:
                    p = subprocess.Popen(["taskset", "-c", str(core), NETLOAD, "serve",
                                          os.path.join(self.work, "cert.pem"),
                                          os.path.join(self.work, "key.pem"), arg],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True,
                                         preexec_fn=raise_nofile)
                    self.procs.append(p)
                    if not p.stdout.readline():  # a port another program holds
                        raise RuntimeError(p.stderr.read().strip())
                return self
            except RuntimeError as e:
                log(f"  scaling servers did not start ({e}); again on other ports")
                self.__exit__()
        raise RuntimeError("scaling servers did not start")

    def __exit__(self, *exc):
        for p in self.procs:
            p.stdin.close()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def scale_point(peer, n, gen_core, seconds):
    """conn/s and 4-stream bulk through peer, the load from n processes on
    the n cores from gen_core."""
    p = peer.ports
    gen = [gen_core + i for i in range(n)]
    c = netload_many([(core, ("cps", addr(p["echo_close"]), 32, seconds, "await-end"))
                      for core in gen])
    bulk_procs = min(n, 4)
    b = netload_many([(gen[i], ("bulk", addr(p["source"]), 4 // bulk_procs, seconds))
                      for i in range(bulk_procs)])
    return {"conn_s": sum(x["conn_s"] for x in c), "conn_errors": sum(x["errors"] for x in c),
            "bulk4_gbit": sum(x["gbit_s"] for x in b),
            "closed_early": sum(x["closed_early"] for x in b)}


def run_scaling(cfg, peers, work, started):
    """The scaling section: every peer at every step, interleaved, in
    cfg["scale_rounds"] rounds; the ratios are taken within each round."""
    steps = scaling_steps(os.cpu_count())
    if len(steps) < 2:
        return {"skipped": f"the machine has {os.cpu_count()} cores; two steps of 1 and 2 "
                           f"forwarder cores need 6 (each step's cores again for the load "
                           f"generator and again for the servers)"}
    rounds = []
    for i in range(cfg["scale_rounds"]):
        rd = {}
        for n in steps:
            fwd_core, gen_core, srv_core = scaling_layout(n, os.cpu_count())
            with ScaleServers(work, [srv_core + k for k in range(n)]) as srv:
                for name in peers:
                    log(f"scaling {i + 1}/{cfg['scale_rounds']}: {name} on {n} cores "
                        f"({time.time() - started:.0f} s)")
                    peer = Peer(name, work, srv.ports, cfg["quick"], cpus=cpu_range(fwd_core, n))
                    peer.start()
                    try:
                        rd[f"{name}@{n}"] = scale_point(peer, n, gen_core, cfg["scale_seconds"])
                    finally:
                        peer.stop()
        rounds.append(rd)
    fwd = [p for p in peers if p != "direct"]
    others = [p for p in fwd if p != "gavozum"]
    summary = {}
    for n in steps:
        for name in peers:
            for k in SCALE_KEYS:
                summary.setdefault(name, {}).setdefault(k, {})[str(n)] = median(
                    [rd.get(f"{name}@{n}", {}).get(k) for rd in rounds])
    ratios = {}
    if "gavozum" in peers:
        for k in SCALE_KEYS:
            for n in steps:
                vs_best, vs_one = [], []
                for rd in rounds:
                    g = rd.get(f"gavozum@{n}", {}).get(k)
                    best = max([rd[f"{o}@{n}"][k] for o in others if f"{o}@{n}" in rd] or [0])
                    one = rd.get(f"gavozum@{steps[0]}", {}).get(k)
                    if g is not None and best:
                        vs_best.append(g / best)
                    if g is not None and one:
                        vs_one.append(g / (one * n / steps[0]))
                ratios.setdefault(k, {})[str(n)] = {"vs_best_peer": median(vs_best),
                                                    "vs_n_times_one": median(vs_one)}
    return {"steps": steps, "peers": peers, "rounds": rounds, "summary": summary,
            "ratios": ratios,
            "layout": {str(n): dict(zip(("forwarder", "generator", "servers"),
                                        (cpu_range(c, n) for c in scaling_layout(n, os.cpu_count()))))
                       for n in steps}}


def scaling_table(sc):
    if "skipped" in sc:
        return f"Skipped: {sc['skipped']}."
    peers, steps = sc["peers"], sc["steps"]
    parts = []
    for k in SCALE_KEYS:
        head = ("| cores | " + " | ".join(peers) + " | gavozum ÷ best peer | gavozum ÷ (N × "
                f"{steps[0]} core) |")
        lines = [f"{SCALE_LABELS[k]}:", "", head, "|" + "---|" * (len(peers) + 3)]
        for n in steps:
            cells = [fmt(sc["summary"].get(p, {}).get(k, {}).get(str(n)), k) for p in peers]
            r = sc["ratios"].get(k, {}).get(str(n), {})
            for key in ("vs_best_peer", "vs_n_times_one"):
                cells.append("–" if r.get(key) is None else f"×{r[key]:.2f}")
            lines.append(f"| {n} | " + " | ".join(cells) + " |")
        parts.append("\n".join(lines))
    return "\n\n".join(parts)


def chart_scaling(sc, path):
    if "skipped" in sc:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib missing: no scaling chart")
        return False
    steps = sc["steps"]
    fig, axes = plt.subplots(1, len(SCALE_KEYS), figsize=(11, 4))
    for ax, k in zip(axes, SCALE_KEYS):
        for p in sc["peers"]:
            ys = [sc["summary"].get(p, {}).get(k, {}).get(str(n)) for n in steps]
            if any(y is not None for y in ys):
                ax.plot(steps, ys, marker="o", label=p, color=COLORS.get(p, "#555"),
                        linestyle=":" if p == "direct" else "-")
        one = sc["summary"].get("gavozum", {}).get(k, {}).get(str(steps[0]))
        if one:
            ax.plot(steps, [one * n / steps[0] for n in steps], color=COLORS["gavozum"],
                    linestyle="--", alpha=0.4, label="gavozum, N × one core")
        ax.set_xticks(steps)
        ax.set_xlabel("forwarder cores")
        ax.set_title(SCALE_LABELS[k] + " ↑", fontsize=9)
        ax.set_ylim(bottom=0)
        ax.legend(fontsize=7)
    fig.suptitle("Scaling over cores (medians; direct: what the load generator and servers "
                 "reach on the same cores)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    return True


def open_fds(pids):
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


def settled(pids, timeout=10.0):
    """(descriptors, resident bytes) once neither moves any more: what the
    previous step opened has been closed and its memory handed back."""
    last = (open_fds(pids), rss_bytes(pids))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = (open_fds(pids), rss_bytes(pids))
        if now[0] == last[0] and abs(now[1] - last[1]) < 64 * 1024:
            return now
        last = now
    return last


def idle_rss(peer, mode, port, count):
    # The step before (the idle TCP connections) ends asynchronously: its
    # pairs close and their memory goes back after the client has gone. A
    # baseline taken before that would count the freed memory against the
    # new flows.
    pids = peer.pids()
    fds_before, before = settled(pids)
    cmd = ["taskset", "-c", LOAD_CORE, NETLOAD, mode, addr(port), str(count)]
    h = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         preexec_fn=raise_nofile)
    try:
        line = h.stdout.readline().split()
        held = int(line[1]) if len(line) == 2 and line[0] == "ready" else 0
        # Idle: nothing moves while the connections or flows are held.
        fds_after, after = settled(pids)
    finally:
        h.stdin.close()
        h.wait(timeout=60)
    if held < count:
        log(f"  {peer.name} {mode}: only {held} of {count} held")
    # Each held connection or flow has at least one socket in the forwarder:
    # fewer new descriptors mean that some were not held when sampled.
    if held and fds_after - fds_before < held:
        log(f"  {peer.name} {mode}: {fds_after - fds_before} new descriptors for {held} held")
    return (after - before) / held if held else None


def windows_idle_pairs():
    """Heap bytes the Windows build's relay allocates per quiet TCP pair, under
    Wine (bench/idle_pairs.cpp); None when that build is missing or fails. A
    figure of the process's heaps, not of the machine: a sanity check only."""
    if not os.access(WIN_IDLE_PAIRS, os.R_OK):
        log(f"{WIN_IDLE_PAIRS} missing: no Windows row")
        return None
    # Wine's background processes keep pipes open: the output goes to a file.
    with tempfile.TemporaryFile("w+") as out:
        try:
            r = subprocess.run([WINE_RUN, WIN_PREFIX, WIN_IDLE_PAIRS, str(WIN_IDLE_COUNT)],
                               stdout=out, stderr=subprocess.STDOUT, timeout=300)
        except subprocess.TimeoutExpired:
            r = None
        finally:
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, WINEPREFIX=WIN_PREFIX),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out.seek(0)
        text = out.read()
    # The figure is the JSON line; the relay's own log lines may follow it.
    figures = [l for l in text.splitlines() if l.startswith("{")]
    if r is None or r.returncode != 0 or not figures:
        log(f"idle_pairs under Wine failed:\n{text}")
        return None
    log(text.splitlines()[0])
    return json.loads(figures[-1])["bytes_per_pair"]


# The processes of a Wine prefix: the end-to-end suites' own helper.
wine_processes = e2e_wine.prefix_processes


def winpath(path):
    """Wine maps / to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def windows_relay(servers, work, seconds, build=WIN_BUILD):
    """The round trip and connection rows for the Windows build: gavozum.exe
    of build as a service in the build's own prefix, relaying on loopback to
    the echo server, measured by the same netload as the Linux rows. Every
    process of the prefix (wineserver, services.exe, the relay) runs on the
    forwarders' core. A dict of figures, or None when the build is missing or
    the relay did not come up: a sanity check only."""
    exe, prefix = os.path.join(build, "gavozum.exe"), os.path.join(build, "wineprefix")
    if not os.access(exe, os.R_OK):
        log(f"{exe} missing: no Windows round trip and connection rows")
        return None
    folder = os.path.join(work, "wine")
    os.makedirs(folder, exist_ok=True)
    config = os.path.join(folder, "winbench.json")
    port = free_port()
    with open(config, "w") as f:
        json.dump({"clientId": 1, "endpoints": [
            {"endpointNum": 1, "type": "tcp", "localIp": "127.0.0.1", "localPort": port,
             "endpointIp": "127.0.0.1", "endpointPort": servers["echo"], "paths": []}]}, f)
    pin = ["taskset", "-c", FORWARDER_CORE]
    env = dict(os.environ, WINEPREFIX=prefix)

    def wine(*args):
        # Wine's background processes keep pipes open: the output goes to a file.
        with tempfile.TemporaryFile("w+") as out:
            r = subprocess.run(pin + [WINE_RUN, prefix] + list(args), stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.STDOUT, timeout=120)
            out.seek(0)
            return r.returncode, out.read()

    def state():
        text = wine("sc", "query", WIN_SERVICE)[1]
        return next((l.split(":", 1)[1].split()[0] for l in text.splitlines()
                     if l.strip().startswith("STATE")), None)

    r = {}
    try:
        wine("cmd", "/c", "exit")  # makes the prefix on first use
        # A server of our own, on the forwarders' core and persistent: with
        # the last ordinary Wine process gone, Wine would end the service.
        subprocess.run([WINESERVER, "-k"], env=env, timeout=60)
        subprocess.run(pin + [WINESERVER, "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        wine("sc", "delete", WIN_SERVICE)
        code, text = wine("sc", "create", WIN_SERVICE, "binpath=",
                          f"{winpath(exe)} /zumservice {winpath(config)}")
        code, text = wine("sc", "start", WIN_SERVICE)
        end = time.monotonic() + 60
        why = text.strip()
        while time.monotonic() < end:
            why = echo_once(port, 2)
            if why is None:
                break
            time.sleep(0.2)
        if why is not None:
            log(f"gavozum.exe under Wine does not relay on 127.0.0.1:{port}: {why}; "
                f"state {state()}")
            return None
        procs = wine_processes(prefix)
        for pid, _ in procs:  # threads and processes made before the pin
            subprocess.run(["taskset", "-a", "-p", "-c", FORWARDER_CORE, str(pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        relay = [pid for pid, args in procs if "/zumservice" in args]
        server = [pid for pid, args in procs if os.path.basename(args[0]).startswith("wineserver")]
        netload("rtt", addr(port), 0.2)
        t = netload("rtt", addr(port), seconds)
        r["win_rtt_p50_us"], r["win_rtt_p99_us"] = t["p50_us"], t["p99_us"]
        c0, s0 = cpu_seconds(relay), cpu_seconds(server)
        c = netload("cps", addr(port), 32, seconds)
        r["win_conn_s"], r["win_conn_errors"] = c["conn_s"], c["errors"]
        # Only when each is the one process it should be: then /proc's
        # figures are the relay's and the server's own.
        if len(relay) == 1 and len(server) == 1 and c["total"]:
            r["win_cpu_us_conn"] = (cpu_seconds(relay) - c0) / c["total"] * 1e6
            r["win_server_cpu_us_conn"] = (cpu_seconds(server) - s0) / c["total"] * 1e6
        log(f"  gavozum.exe under Wine: {r}")
        return r
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        log(f"gavozum.exe under Wine failed: {e}")
        return r or None
    finally:
        try:
            wine("sc", "stop", WIN_SERVICE)
            end = time.monotonic() + 30
            while state() not in ("1", None) and time.monotonic() < end:
                time.sleep(0.2)
            wine("sc", "delete", WIN_SERVICE)
        except subprocess.TimeoutExpired:
            pass
        subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def count_syscalls(peer, seconds, windows=3):
    """System calls of the forwarder per relayed short connection: the median
    of a few windows, since how many wake-ups a connection costs depends on
    how its events happen to batch."""
    peer.start()
    results = []
    try:
        pids = ",".join(str(x) for x in peer.pids())
        for w in range(windows):
            out = os.path.join(peer.work, f"{peer.name}-{w}.perf")
            tool = "perf"
            perf = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out, "-e",
                                     "syscalls:sys_enter_*", "-p", pids],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            if perf.poll() is not None:
                tool = "strace"
                perf = subprocess.Popen(["strace", "-c", "-f", "-o", out] +
                                        sum((["-p", x] for x in pids.split(",")), []),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            c = netload("cps", addr(peer.ports["echo"]), 32, seconds)
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=30)
            counts = {}
            with open(out) as f:
                for line in f:
                    if tool == "perf":
                        parts = line.strip().split(",")
                        if len(parts) > 2 and parts[0].isdigit() and int(parts[0]) > 0:
                            counts[parts[2].replace("syscalls:sys_enter_", "")] = int(parts[0])
                    else:
                        parts = line.split()
                        if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                            counts[parts[-1]] = int(parts[3])
            n = max(1, c["total"])
            per = {k: v / n for k, v in sorted(counts.items(), key=lambda kv: -kv[1])}
            results.append({"tool": tool, "connections": n, "total": sum(per.values()),
                            "top": {k: round(v, 2) for k, v in list(per.items())[:16]}})
    finally:
        peer.stop()
    results.sort(key=lambda r: r["total"])
    median = dict(results[len(results) // 2])
    median["windows"] = [round(r["total"], 2) for r in results]
    return median


PROFILE_TESTS = {
    "cps": lambda p, T: ("cps", addr(p["echo"]), 32, T),
    "rtt": lambda p, T: ("rtt", addr(p["echo"]), T),
    "bulk": lambda p, T: ("bulk", addr(p["source"]), 4, T),
    "udp": lambda p, T: ("udp", addr(p["udp"]), 1400, 16, T, 128),
    "tls_hs": lambda p, T: ("cps", addr(p["tls_echo"]), 32, T),
    "tls_bulk": lambda p, T: ("bulk", addr(p["tls_source"]), 1, T),
}


def profile(peer, test, seconds, out_dir):
    """perf record -g of one forwarder during one test; returns the report's head."""
    peer.start()
    try:
        data = os.path.join(out_dir, f"perf-{peer.name}-{test}.data")
        pids = ",".join(str(x) for x in peer.pids())
        rec = subprocess.Popen(["perf", "record", "-g", "-o", data, "-p", pids],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        res = netload(*PROFILE_TESTS[test](peer.ports, seconds))
        rec.send_signal(signal.SIGINT)
        rec.wait(timeout=60)
    finally:
        peer.stop()
    report = []
    for sort in ("dso,symbol", "comm,dso"):
        r = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                            "--percent-limit", "1", "-g", "none", "--sort", sort],
                           capture_output=True, text=True)
        report.append("\n".join(l for l in r.stdout.splitlines() if l and not l.startswith("#")))
    return res, data, report


def make_cert(work):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem"),
                    "-days", "2", "-subj", f"/CN={TLS_NAME}", "-addext",
                    f"subjectAltName=DNS:{TLS_NAME},IP:127.0.0.1"],
                   check=True, capture_output=True)


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def summarize(rounds, peers):
    """Medians per peer and row, and medians of the per-round ratios to direct."""
    summary = {}
    for name in peers:
        s = {}
        keys = {k for rd in rounds for k in rd.get(name, {})}
        for k in keys:
            s[k] = median([rd[name].get(k) for rd in rounds if name in rd])
            direct = [rd.get("direct", {}).get(k) for rd in rounds]
            ratios = [rd[name][k] / d for rd, d in zip(rounds, direct)
                      if name in rd and d and rd[name].get(k) is not None]
            if ratios and name != "direct":
                s[k + "_vs_direct"] = statistics.median(ratios)
        summary[name] = s
    return summary


def fmt(v, key):
    if v is None:
        return "–"
    if key.endswith("gbit") or key == "cpu_s_gb":
        return f"{v:.2f}"
    if key == "syscalls_conn":
        return f"{v:.1f}"
    if v >= 100:
        return f"{v:,.0f}".replace(",", " ")
    return f"{v:.1f}"


def table(summary, peers):
    head = "| figure | " + " | ".join(peers) + " |"
    lines = [head, "|" + "---|" * (len(peers) + 1)]
    for key, label, kind in ROWS:
        cells = []
        for name in peers:
            s = summary.get(name, {})
            v = s.get(key)
            cell = fmt(v, key)
            if v is not None and key in LOSS_OF and s.get(LOSS_OF[key]) is not None:
                cell += f" ({s[LOSS_OF[key]]:.2f} %)"
            ratio = s.get(key + "_vs_direct")
            if v is not None and ratio is not None and kind == "higher" and name != "direct":
                cell += f" ×{ratio:.2f}"
            cells.append(cell)
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def chart(summary, peers, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib missing: no chart")
        return False
    rows = [r for r in ROWS if any(summary.get(p, {}).get(r[0]) is not None for p in peers)]
    if not rows:
        return False
    cols = 4
    nrows = (len(rows) + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(16, 3.2 * nrows))
    colors = COLORS
    for ax, (key, label, kind) in zip(axes.flat, rows):
        names = [p for p in peers if summary.get(p, {}).get(key) is not None]
        vals = [summary[p][key] for p in names]
        ax.bar(names, vals, color=[colors.get(n, "#555") for n in names])
        ax.set_title(label + (" ↑" if kind == "higher" else " ↓"), fontsize=8)
        ax.tick_params(labelsize=7)
        for i, v in enumerate(vals):
            ax.text(i, v, fmt(v, key), ha="center", va="bottom", fontsize=7)
    for ax in list(axes.flat)[len(rows):]:
        ax.axis("off")
    fig.suptitle("gavozum and other forwarders on loopback (medians; ↑ higher is better, ↓ lower)",
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    return True


def versions():
    v = {"kernel": platform.release(), "cores": os.cpu_count()}
    for name, cmd in (("nginx", ["nginx", "-v"]), ("haproxy", ["haproxy", "-v"]),
                      ("openssl", ["openssl", "version"])):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True)
            v[name] = (r.stdout + r.stderr).strip().splitlines()[0]
        except OSError:
            v[name] = None
    try:
        v["git"] = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                  capture_output=True, text=True).stdout.strip()
    except OSError:
        pass
    return v


def write_doc(result, path):
    cfg = result["settings"]
    peers = result["peers"]
    sc = result["syscalls"]
    syscall_lines = "\n".join(
        f"- {name} ({d['tool']}, {d['connections']} connections; median of the windows "
        f"{', '.join(str(w) for w in d.get('windows', []))}): {d['total']:.1f} per connection — "
        + ", ".join(f"{k} {v}" for k, v in d["top"].items())
        for name, d in sc.items())
    notes_path = os.path.join(ROOT, "bench", "profile-notes.md")
    notes = ""
    if os.path.exists(notes_path):
        with open(notes_path) as f:
            notes = "\n" + f.read()
    configs = "\n\n".join(f"{name}:\n\n```\n{text.rstrip()}\n```" for name, text in result["configs"].items())
    scaling = result.get("scaling", {"skipped": "not run by this version of the benchmark"})
    if "skipped" in scaling:
        scaling_text = scaling_table(scaling)
    else:
        layout = "; ".join(f"{n} core{'s' if int(n) > 1 else ''}: forwarder on {l['forwarder']}, "
                           f"generator on {l['generator']}, servers on {l['servers']}"
                           for n, l in scaling["layout"].items())
        scaling_text = f"""{scaling_table(scaling)}

![scaling chart](performance-scaling.png)

Cores ({layout}). Windows of {cfg.get('scale_seconds', cfg['seconds'])} s after a 0.25 s warm-up; medians
over {cfg.get('scale_rounds', 1)} round(s); both ratios are taken
within each round, then the median: gavozum against the best of the other
forwarders at the same step, and against N times its own figure on one core."""
    doc = f"""# Performance

The figures below come from `make bench` (`bench/run.py`), which runs the same
load against **direct** (the client straight to the server: the physical
reference), **gavozum** (`build/linux/gavozum /zumservice` in the foreground
with a configuration the benchmark writes), **nginx** (stream module),
**haproxy** (TCP mode) and **haproxy-splice** (the same with kernel
splicing), all on loopback. `make bench-quick` (or `BENCH_QUICK=1 make
bench`) runs shorter windows.

Each peer is set up as it runs best on the cores it is given, not only at
its defaults:

- gavozum: the configuration below, nothing tuned; it sizes its threads by
  the cores it may run on.
- nginx: one worker per core it is pinned to (`worker_processes`), every
  listener `reuseport` (a listening socket per worker, the kernel spreading
  the clients), `worker_connections 20000`.
- haproxy: one thread per core it is pinned to (`nbthread`), `maxconn` from
  the descriptor limit, no splicing.
- haproxy-splice: the same with `option splice-auto` (haproxy moves the
  bytes between the sockets through a kernel pipe where it judges that it
  pays, and `maxconn` leaves room for the pipes).

On a machine shared with other work the figures are noisy: they show how
the peers compare within one run, not figures to read targets off.

## Latest run

{result['time']} UTC, {'quick' if cfg['quick'] else 'full'} mode, {cfg['rounds']} rounds of
{cfg['seconds']} s windows; commit {result['versions'].get('git')}; kernel
{result['versions']['kernel']}, {result['versions']['cores']} cores;
{result['versions'].get('nginx')}; {result['versions'].get('haproxy')};
{result['versions'].get('openssl')}.

{result['table']}

Medians over the rounds. "×r" is the median of the per-round ratios to
direct. UDP cells show the loss in brackets. "–": not measured (haproxy
relays no UDP; direct has no forwarder to measure or no TLS leg).
{result.get('note', '')}

![chart](performance.png)

System calls of the forwarder per relayed short connection (connection test,
`perf stat -e 'syscalls:sys_enter_*' -p PIDS`, strace -c -f if perf cannot
attach; the median of three windows, as the wake-ups a connection costs depend
on how its events batch):

{syscall_lines}

## Targets

The relay's figures against the best of the other forwarders in this run
(each ratio taken within a round, then the median over the rounds). The
"no worse" rows compare with the last full run before these targets were
set ({targets.BASELINE}, on other hardware): throughput as gavozum ÷ direct
within a round, CPU per GB and memory as gavozum's own figures, allowing
{targets.NOISE:.0%} for the noise between two runs (the other forwarders'
own figures moved by up to two times between those runs, so ratios to them
would measure them):

{targets.section(result, targets.load_baseline(RESULTS))}

## Scaling over cores

Each forwarder on N cores (nginx with N workers, haproxy with N threads,
gavozum sizing its threads by the cores itself), the load from N netload
processes on N other cores, the servers N netload processes on N more cores
sharing their ports (`SO_REUSEPORT`), so that the load grows with the
forwarder and is not what limits it; direct is the same load straight to the
servers, what the generator reaches on those cores. Connections: each
generator process keeps 32 connections going: connect, 64 B echo, the server
closes, then the client. The server closes first here so that no connecting
side is left in TIME_WAIT: on loopback, connections from one address to one
port cannot take a port again while its TIME_WAIT is younger than a second,
which caps every forwarder alike near the size of the ephemeral port range
per second (about 28 000) whatever its cores. Bulk: 4 streams in all, split
over up to 4 generator processes. The steps take the top cores of the
machine, away from cores 0 and 1; they are shared with other work all the
same, so a step's figure can fall short of what its cores could do.

{scaling_text}

## Method

- Pinning: every forwarder process runs under `taskset -c {FORWARDER_CORE}`; the load
  generator and the servers (`build/linux/bench/netload`, C++, epoll, one
  thread each) under `taskset -c {LOAD_CORE}`. The machine has
  {result['versions']['cores']} cores; nothing else is held off them, so figures from a busy
  machine are noisy.
- Rounds: direct, gavozum, nginx, haproxy, haproxy-splice, then again, {cfg['rounds']} times; each
  forwarder is started afresh for its turn and stopped after it. Each row is
  the median over the rounds; each ratio to direct is taken within a round.
- TCP bulk: the client reads from a source server that writes 256 KiB at a
  time, through the forwarder, for {cfg['seconds']} s after a 0.25 s warm-up;
  bytes received per second.
- Connections per second: 32 connections at a time, each connect, 64 B to an
  echo server and back, close (the client closes first).
- Forwarder CPU per connection: utime + stime from `/proc/PID/stat` of every
  forwarder process (master and workers) across the connection test, divided
  by the connections made. CPU s per GB: the same across the 4-stream bulk
  test, divided by the bytes received.
- Round trip: one connection, 64 B ping-pong with TCP_NODELAY; p50 and p99
  over the window.
- UDP: echo server; 16 or 1 source sockets, at most {cfg['udp_window']} datagrams in flight
  over all of them; a source that hears nothing for 20 ms writes its
  in-flight datagrams off as lost. Rate: echoes per second; loss: datagrams
  sent that never came back (after a 0.3 s drain).
- Idle memory (in {cfg['idle_rounds']} of the rounds): on a fresh forwarder (started afresh for
  the UDP figure) that has relayed one connection,
  {cfg['idle']} TCP connections (each echoed one byte, so both legs exist) or
  {cfg['idle']} UDP sources (each echoed one datagram) held open; the difference
  of the forwarders' summed VmRSS divided by the count, each sample taken once
  the forwarders' descriptor count and VmRSS have stopped moving (so the TCP
  step's closing pairs do not count against the UDP flows); a forwarder that
  holds fewer new descriptors than flows is named in the log. nginx allocates its
  connection structures for all `worker_connections` when a worker starts,
  so its figures leave those out (about 0.5 KB per connection).
- Windows build under Wine (gavozum only, a sanity check): `build/windows/bench/idle_pairs.exe
  {WIN_IDLE_COUNT}` in the build's own prefix (`cmake/wine-run`, Wine's server stopped after)
  opens {WIN_IDLE_COUNT} pairs through an in-process relay to an in-process echo server, one
  byte echoed on each, and holds them quiet; the row is the heap bytes allocated
  (busy entries of every process heap, `HeapWalk`) per pair, less what the same
  connections made straight to the echo server take.
- Windows build under Wine, round trip and connections (gavozum only, sanity
  only: Wine's server carries every socket operation, so these say whether
  the Windows relay regressed, not what it does on Windows): `gavozum.exe
  /zumservice` as a service of the build's own prefix, every process of the
  prefix (wineserver included) under `taskset -c {FORWARDER_CORE}` and Wine's server stopped
  after; one endpoint to the echo server; the same netload round trip and
  connection tests as above, for {max(2.0, cfg['seconds'])} s each. CPU per connection: utime +
  stime of the gavozum.exe process across the connection test, wineserver
  not included; wineserver's own over the same test in the row below it.
  Runs less than a minute apart were seen to fall to a third of the
  connections per second, wineserver's CPU per connection five times as
  high: each dial binds its socket before it connects (ConnectEx needs a
  bound socket), Wine's server makes that bind, and the kernel's search for
  a free port passes over every port the last run's dials still hold in
  TIME_WAIT (`inet_csk_bind_conflict` in wineserver's profile).
- tcps: the server is `netload`'s TLS server (OpenSSL, self-signed
  ECDSA P-256 certificate for `{TLS_NAME}` and 127.0.0.1 made by `openssl req`;
  no session cache, no tickets, so every handshake is a full one); each
  forwarder verifies it against that certificate as its CA file and the name
  `{TLS_NAME}`. Bulk: 1 stream from a TLS source server; handshakes: the
  connection test through the tcps listener.
- gavozum's endpoints have an empty path, so the route header is empty and
  the servers see the client's bytes unchanged, as with the other peers.

## Peers' configurations

Ports are picked afresh by every run; workers or threads = the cores a
forwarder is pinned to (1 in the table above), time-outs of 10 minutes.

{configs}
{notes}"""
    with open(path, "w") as f:
        f.write(doc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", default=os.environ.get("BENCH_QUICK") == "1")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--no-install", action="store_true")
    ap.add_argument("--note", default=os.environ.get("BENCH_NOTE", ""))
    ap.add_argument("--redraw", action="store_true",
                    help="only redraw docs/performance.png and .md from bench/results/latest.json")
    ap.add_argument("--scaling", choices=("yes", "no", "only"), default="yes",
                    help="the scaling section: with the rest (yes), not at all, or alone")
    ap.add_argument("--profile", metavar="TEST", choices=sorted(PROFILE_TESTS),
                    help="only perf record -g the first forwarder of --peers during TEST "
                         "and print where its time goes (perf.data stays in bench/results)")
    ap.add_argument("--wine-only", action="store_true",
                    help="only the Windows build's round trip and connection rows under Wine, "
                         "printed as JSON (nothing written)")
    ap.add_argument("--windows-build", default=WIN_BUILD,
                    help="the Windows build folder whose gavozum.exe and prefix the Wine rows use")
    args = ap.parse_args()
    if args.redraw:
        with open(os.path.join(RESULTS, "latest.json")) as f:
            result = json.load(f)
        chart(result["summary"], result["peers"], os.path.join(DOCS, "performance.png"))
        chart_scaling(result.get("scaling", {"skipped": "not run"}),
                      os.path.join(DOCS, "performance-scaling.png"))
        write_doc(result, os.path.join(DOCS, "performance.md"))
        print(result["table"])
        return
    if os.geteuid() != 0:
        sys.exit("bench/run.py runs as root (apt-get, perf, gavozum's privilege drop)")
    for f in ([GAVOZUM] if "gavozum" in args.peers else []) + [NETLOAD]:
        if not os.access(f, os.X_OK):
            sys.exit(f"{f} missing: make bench builds it")
    if not args.no_install:
        ensure_packages()
    peers = [p for p in args.peers.split(",") if p]
    cfg = {"quick": args.quick, "rounds": args.rounds,
           "seconds": 0.3 if args.quick else 2.5,
           "idle": 1000 if args.quick else 5000, "udp_window": 128,
           "idle_rounds": 1 if args.quick else args.rounds,
           "scale_rounds": 1 if args.quick else args.rounds,
           # A step's figures settle within a second; shorter windows keep
           # the fifteen points of a round within about a minute.
           "scale_seconds": 0.3 if args.quick else 1.0,
           "forwarder_core": FORWARDER_CORE, "load_core": LOAD_CORE}
    raise_nofile()
    started = time.time()
    log(f"forwarders pinned to core {FORWARDER_CORE}, load generator and servers to core "
        f"{LOAD_CORE}; {cfg['rounds']} rounds of {cfg['seconds']} s windows")
    work = tempfile.mkdtemp(prefix="gavozum-bench-")
    os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
    make_cert(work)
    srv = subprocess.Popen(["taskset", "-c", LOAD_CORE, NETLOAD, "serve",
                            os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                           preexec_fn=raise_nofile)
    servers = json.loads(srv.stdout.readline())
    rounds, syscalls = [], {}
    objs = {}
    scaling = {"skipped": "not run (--scaling no)"}
    main_peers = peers if args.scaling != "only" else []
    win = None
    try:
        if args.wine_only:
            print(json.dumps(windows_relay(servers, work, max(2.0, cfg["seconds"]),
                                           args.windows_build)))
            return
        objs = {name: Peer(name, work, servers, args.quick) for name in peers}
        if args.profile:
            name = next(p for p in peers if p != "direct")
            os.makedirs(RESULTS, exist_ok=True)
            res, data, report = profile(objs[name], args.profile, max(2.0, cfg["seconds"]), RESULTS)
            print(f"{name} during {args.profile}: {res}\n{data}\n")
            print("\n\n".join(report))
            return
        for i in range(cfg["rounds"] if main_peers else 0):
            rd = {}
            for name in peers:
                log(f"round {i + 1}/{cfg['rounds']}: {name} ({time.time() - started:.0f} s)")
                rd[name] = run_peer_round(objs[name], cfg, i)
            rounds.append(rd)
        for name in main_peers:
            if name != "direct":
                log(f"system calls: {name}")
                syscalls[name] = count_syscalls(objs[name], 2 * cfg["seconds"])
        if args.scaling != "no":
            scaling = run_scaling(cfg, peers, work, started)
        if "gavozum" in main_peers:
            log("round trip and connections: Windows build under Wine")
            # A few seconds per figure even in a quick run: Wine's first
            # tenths of a second say little.
            win = windows_relay(servers, work, max(2.0, cfg["seconds"]), args.windows_build)
    finally:
        for p in objs.values():
            p.stop()
        srv.stdin.close()
        srv.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    summary = summarize(rounds, peers)
    for name, d in syscalls.items():
        summary[name]["syscalls_conn"] = d["total"]
    if "gavozum" in main_peers:
        log("allocated bytes per idle TCP pair: Windows build under Wine")
        summary["gavozum"]["win_alloc_tcp_pair"] = windows_idle_pairs()
        summary["gavozum"].update(win or {})
    text = table(summary, peers)
    now = datetime.datetime.now(datetime.timezone.utc)
    result = {"time": now.strftime("%Y-%m-%d %H:%M:%S"), "settings": cfg, "peers": peers,
              "versions": versions(), "rounds": rounds, "summary": summary,
              "syscalls": syscalls, "table": text, "note": args.note, "scaling": scaling,
              "configs": {n: p.config_text for n, p in objs.items() if p.config_text},
              "elapsed_s": round(time.time() - started, 1)}
    os.makedirs(RESULTS, exist_ok=True)
    for name in (now.strftime("%Y%m%dT%H%M%SZ") + ".json", "latest.json"):
        with open(os.path.join(RESULTS, name), "w") as f:
            json.dump(result, f, indent=1, ensure_ascii=False)
    os.makedirs(DOCS, exist_ok=True)
    chart(summary, peers, os.path.join(DOCS, "performance.png"))
    chart_scaling(scaling, os.path.join(DOCS, "performance-scaling.png"))
    write_doc(result, os.path.join(DOCS, "performance.md"))
    print(text)
    print(scaling_table(scaling))
    for name, d in syscalls.items():
        print(f"{name}: {d['total']:.1f} system calls per connection ({d['tool']}, "
              f"windows {d.get('windows')}): {d['top']}")
    print(f"forwarders on core {FORWARDER_CORE}, load on core {LOAD_CORE}; "
          f"{time.time() - started:.0f} s; results in bench/results/latest.json, docs/performance.md")


if __name__ == "__main__":
    main()
