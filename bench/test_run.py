"""The benchmark's own checks: a forwarder is measured only once it relays,
on ports that are its own, and netload says what went wrong.

Run as root after make bench's build: /usr/bin/python3 -m pytest -q bench/test_run.py
"""

import importlib.util
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
found = importlib.util.spec_from_file_location("bench_run", os.path.join(HERE, "run.py"))
run = importlib.util.module_from_spec(found)
found.loader.exec_module(run)

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not os.access(run.NETLOAD, os.X_OK),
    reason="needs root and build/linux/bench/netload")


@pytest.fixture(scope="module")
def servers():
    work = tempfile.mkdtemp(prefix="gavozum-bench-test-")
    os.chmod(work, 0o755)
    run.make_cert(work)
    srv = subprocess.Popen([run.NETLOAD, "serve", os.path.join(work, "cert.pem"),
                            os.path.join(work, "key.pem")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield work, json.loads(srv.stdout.readline())
    finally:
        srv.stdin.close()
        srv.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def available(name):
    if name == "gavozum":
        return os.access(run.GAVOZUM, os.X_OK)
    return shutil.which(name.split("-")[0]) is not None


@pytest.mark.parametrize("name", ["gavozum", "nginx", "haproxy"])
def test_a_port_held_by_another_program_moves_the_forwarder(servers, name):
    if not available(name):
        pytest.skip(f"{name} missing")
    work, srv = servers
    peer = run.Peer(name, work, srv, True)
    # Another program listens on the echo port before the forwarder starts.
    other = socket.socket()
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    other.bind(("127.0.0.1", peer.ports["echo"]))
    other.listen(16)
    taken = peer.ports["echo"]
    try:
        peer.start()
        assert peer.ports["echo"] != taken
        run.netload("rtt", run.addr(peer.ports["echo"]), 0.05)
    finally:
        peer.stop()
        other.close()


def test_netload_names_an_early_end():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        r = subprocess.Popen([run.NETLOAD, "rtt", run.addr(listener.getsockname()[1]), "0.05"],
                             stderr=subprocess.PIPE, text=True)
        conn, _ = listener.accept()
        conn.recv(64)  # read, so that the close is an end, not a reset
        conn.close()
        assert r.communicate(timeout=30)[1].strip() == "netload: round trip: peer closed"


def test_netload_names_a_refused_connect():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound, not listening: refused
        r = subprocess.run([run.NETLOAD, "rtt", run.addr(port), "0.05"],
                           capture_output=True, text=True, timeout=30)
    assert r.stderr.strip() == "netload: connect: Connection refused"


@pytest.mark.parametrize("cores,steps", [(2, []), (5, [1]), (6, [1, 2]), (15, [1, 2, 4]),
                                         (64, [1, 2, 4])])
def test_scaling_steps_fit_the_machine_without_sharing_a_core(cores, steps):
    assert run.scaling_steps(cores) == steps
    for n in steps:
        firsts = run.scaling_layout(n, cores)
        used = [c for first in firsts for c in range(first, first + n)]
        assert len(set(used)) == 3 * n and min(used) >= 0 and max(used) < cores


def test_the_scaling_connections_leave_no_time_wait_on_the_client(servers):
    _, srv = servers
    port = srv["echo_close"]
    r = run.netload("cps", run.addr(port), 8, 0.3, "await-end")
    assert r["errors"] == 0 and r["connections"] > 0
    # The server closed each first: no socket towards its port waits, but
    # for the (at most 8) connections the window's end cut short.
    waiting = [l for l in open("/proc/net/tcp").read().splitlines()[1:]
               if l.split()[2].endswith(f":{port:04X}") and l.split()[3] == "06"]
    assert len(waiting) <= 8 < r["connections"]


def test_targets_take_the_best_other_forwarder_within_each_round():
    import targets
    rounds = [
        {"direct": {"rtt_p50_us": 10, "bulk1_gbit": 90}, "gavozum": {"rtt_p50_us": 45, "bulk1_gbit": 40},
         "nginx": {"rtt_p50_us": 50, "bulk1_gbit": 20}, "haproxy-splice": {"rtt_p50_us": 60, "bulk1_gbit": 80}},
        {"direct": {"rtt_p50_us": 10, "bulk1_gbit": 90}, "gavozum": {"rtt_p50_us": 100, "bulk1_gbit": 40},
         "nginx": {"rtt_p50_us": 100, "bulk1_gbit": 20}, "haproxy-splice": {"rtt_p50_us": 200, "bulk1_gbit": 80}},
        {"direct": {"rtt_p50_us": 10, "bulk1_gbit": 90}, "gavozum": {"rtt_p50_us": 80, "bulk1_gbit": 40},
         "nginx": {"rtt_p50_us": 100, "bulk1_gbit": 20}, "haproxy-splice": {"rtt_p50_us": 90, "bulk1_gbit": 80}},
    ]
    result = {"rounds": rounds}
    # Direct is no forwarder; the best peer is the fastest of the others in
    # the same round: 0.9, 1.0, 0.889, whose median is 0.9.
    assert targets.vs_best(result, "rtt_p50_us", "lower") == pytest.approx(0.9)
    assert targets.vs_best(result, "bulk1_gbit", "higher") == pytest.approx(0.5)
    # Against an earlier run, throughput is taken relative to direct: 40 of
    # 90 now (0.44) is more than 10 % below 50 of 100 then.
    baseline = {"rounds": [{"direct": {"bulk1_gbit": 100}, "gavozum": {"bulk1_gbit": 50},
                            "nginx": {"bulk1_gbit": 20}}]}
    text = targets.section(result, baseline)
    assert "| 64 B round trip p50, gavozum ÷ best peer | ≤ 0.90 | 0.90 | met |" in text
    assert ("| TCP bulk, 1 stream, gavozum ÷ direct, no worse than before | 0.50 before | 0.44 "
            "| **missed** |") in text


def test_the_windows_relay_rows_have_their_cpu_and_leave_no_wine_process(servers):
    if not os.access(os.path.join(run.WIN_BUILD, "gavozum.exe"), os.R_OK):
        pytest.skip("build/windows/gavozum.exe missing")
    work, srv = servers
    prefix = os.path.join(run.WIN_BUILD, "wineprefix")
    r = run.windows_relay(srv, work, 0.5)
    assert r is not None and r["win_conn_errors"] == 0, r
    assert 0 < r["win_rtt_p50_us"] <= r["win_rtt_p99_us"], r
    # The CPU rows are left out when the relay's or the server's process is
    # not found: found, both carried the connections.
    assert r["win_conn_s"] > 0, r
    assert r.get("win_cpu_us_conn", 0) > 0 and r.get("win_server_cpu_us_conn", 0) > 0, r
    # Wine's server stopped, and with it every process of the prefix.
    end = time.monotonic() + 30
    while run.wine_processes(prefix) and time.monotonic() < end:
        time.sleep(0.1)
    assert run.wine_processes(prefix) == []
