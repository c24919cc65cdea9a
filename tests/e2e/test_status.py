"""status.bin and gavozum-status on the Linux build: counters exact after
known traffic on each endpoint type, the Prometheus form read by a real
parser, "stopped" after a stop with the last values kept, a new start from
zero, and a service that relays on when it cannot keep the file."""

import json
import os
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from helpers import (LINUX_BIN, ROOT, exchange, free_port, route_header, wait_for,
                     write_config)

STATUS_BIN = os.path.join(ROOT, "build", "linux", "gavozum-status")
HEADER_LEN = 14 + 10  # one path node


class UdpEcho:
    """A UDP next hop that answers each datagram with its payload, the route
    header cut off."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            self.sock.sendto(data[HEADER_LEN:], peer)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


@pytest.fixture
def udp_echo():
    e = UdpEcho()
    yield e
    e.close()


def start_service(config, stderr_path):
    with open(stderr_path, "wb") as err:
        return subprocess.Popen([LINUX_BIN, "/zumservice", config], stdout=subprocess.DEVNULL,
                                stderr=err)


def running(stderr_path):
    with open(stderr_path, "rb") as f:
        return b"running (accepts 5" in f.read()


def status(*args):
    return subprocess.run([STATUS_BIN, *args], capture_output=True, text=True, timeout=30)


def status_json(folder):
    r = status("--json", folder)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def endpoint(path, kind, listen, hop_port, num):
    return {"endpointNum": num, "type": kind, "localIp": "127.0.0.1", "localPort": listen,
            "endpointIp": "10.0.0.1", "endpointPort": 443,
            "paths": [{"inIp": "127.0.0.1", "inPort": hop_port, "outIp": "10.0.0.9"}]}


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0


def test_counters_after_known_traffic_then_stopped_then_zero_on_restart(tmp_path, hop, udp_echo):
    tcp_port, udp_port, refused_port = free_port(), free_port(socket.SOCK_DGRAM), free_port()
    closed_hop = free_port()  # nothing listens there: every dial is refused
    config = write_config(str(tmp_path), "office.json", 7, [
        endpoint(None, "tcp", tcp_port, hop.port, 1),
        endpoint(None, "udp", udp_port, udp_echo.port, 2),
        endpoint(None, "tcp", refused_port, closed_hop, 3)])
    stderr_path = tmp_path / "stderr.txt"
    proc = start_service(config, stderr_path)
    try:
        wait_for(lambda: running(stderr_path), what="running report")
        header = route_header(7, "10.0.0.1", 443, [("127.0.0.1", hop.port, "10.0.0.9")])
        sizes = [100 * k for k in range(1, 11)]
        for n in sizes:
            assert exchange(tcp_port, b"x" * n) == b"echo:" + header + b"x" * n
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.settimeout(10)
            for n in range(1, 101):
                c.sendto(b"u" * n, ("127.0.0.1", udp_port))
                assert c.recvfrom(70000)[0] == b"u" * n
            # One byte too long to go out behind the route header: dropped.
            c.sendto(b"L" * (65507 - HEADER_LEN + 1), ("127.0.0.1", udp_port))
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", refused_port), timeout=10) as s:
                s.settimeout(10)
                assert s.recv(16) == b""

        expected = {
            1: dict(open=0, accepted=10, dialFailures=0, bytesToNextHop=sum(sizes),
                    bytesToClients=sum(sizes) + 10 * (5 + len(header)), dropped=0),
            2: dict(open=1, accepted=1, dialFailures=0, bytesToNextHop=5050,
                    bytesToClients=5050, dropped=1),
            3: dict(open=0, accepted=3, dialFailures=3, bytesToNextHop=0, bytesToClients=0,
                    dropped=0),
        }

        def counters():
            doc = status_json(str(tmp_path))
            got = {e["endpointNum"]: {k: e[k] for k in expected[1]} for e in doc["endpoints"]}
            return doc if got == expected else None

        doc = wait_for(counters, what="the counters of the traffic")
        assert doc["name"] == "office" and doc["state"] == "running" and doc["pid"] == proc.pid
        eps = {e["endpointNum"]: e for e in doc["endpoints"]}
        assert [e["endpointNum"] for e in doc["endpoints"]] == [1, 2, 3]
        assert eps[1]["type"] == "tcp" and eps[2]["type"] == "udp"
        assert eps[1]["listen"] == f"127.0.0.1:{tcp_port}"
        assert eps[3]["nextHop"] == f"127.0.0.1:{closed_hop}"
        assert eps[1]["lastDialFailure"] is None
        assert eps[3]["lastDialFailure"].endswith("Z")

        # The same through a real parser of the exposition format.
        from prometheus_client.parser import text_string_to_metric_families
        r = status("--prometheus", str(tmp_path))
        assert r.returncode == 0, r.stderr
        samples = {}
        for family in text_string_to_metric_families(r.stdout):
            for s in family.samples:
                samples[(s.name, s.labels.get("endpoint"))] = (s.value, s.labels)
        assert samples[("gavozum_up", None)][0] == 1
        assert samples[("gavozum_accepted_connections_total", "1")][0] == 10
        assert samples[("gavozum_bytes_to_next_hop_total", "2")][0] == 5050
        assert samples[("gavozum_dropped_datagrams_total", "2")][0] == 1
        assert samples[("gavozum_dial_failures_total", "3")][0] == 3
        assert samples[("gavozum_open_connections", "2")][1] == {
            "name": "office", "endpoint": "2", "type": "udp", "listen": f"127.0.0.1:{udp_port}"}

        text = status(str(tmp_path))
        assert text.returncode == 0 and "State:    running\n" in text.stdout

        # --watch redraws with rates until it is ended.
        watch = subprocess.Popen([STATUS_BIN, "--watch", "0.2", str(tmp_path)],
                                 stdout=subprocess.PIPE)
        try:
            seen = b""
            deadline = time.monotonic() + 20
            while seen.count(b"Name:") < 2 and time.monotonic() < deadline:
                if select.select([watch.stdout], [], [], 1)[0]:
                    seen += os.read(watch.stdout.fileno(), 65536)
            assert seen.count(b"Name:") >= 2 and b"CONN/S" in seen
        finally:
            watch.kill()
            watch.wait()

        stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    # A stop leaves the last values and the state "stopped".
    doc = status_json(str(tmp_path))
    assert doc["state"] == "stopped"
    eps = {e["endpointNum"]: e for e in doc["endpoints"]}
    assert eps[1]["accepted"] == 10 and eps[3]["dialFailures"] == 3
    assert "State:    stopped\n" in status(str(tmp_path)).stdout

    # The next start of the same configuration starts from zero.
    proc = start_service(config, tmp_path / "stderr2.txt")
    try:
        wait_for(lambda: running(tmp_path / "stderr2.txt"), what="second running report")
        # The new run writes "starting" with no records before its relays
        # exist, and the host reports running a moment before the file does.
        doc = wait_for(lambda: (d := status_json(str(tmp_path)))["pid"] == proc.pid
                       and d["state"] == "running" and d,
                       what="the new run's status")
        assert [e["endpointNum"] for e in doc["endpoints"]] == [1, 2, 3]
        assert all(e["accepted"] == 0 and e["bytesToNextHop"] == 0 and e["dialFailures"] == 0
                   for e in doc["endpoints"])
        stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_service_relays_without_a_status_file_it_cannot_open(tmp_path, hop):
    (tmp_path / "status.bin").mkdir()  # in the way: the file cannot be opened
    listen = free_port()
    config = write_config(str(tmp_path), "office.json", 7, [endpoint(None, "tcp", listen,
                                                                     hop.port, 1)])
    stderr_path = tmp_path / "stderr.txt"
    proc = start_service(config, stderr_path)
    try:
        wait_for(lambda: running(stderr_path), what="running report")
        assert exchange(listen, b"hi").endswith(b"hi")
        stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out = tmp_path / "dump.txt"
    subprocess.run([LINUX_BIN, "/dumplog", str(tmp_path), str(out)], check=True, timeout=30)
    assert "Unable to open status file, running without it: open " in out.read_text()
    r = status(str(tmp_path))
    assert r.returncode == 1 and "gavozum-status: " in r.stderr


def test_quick_restarts_keep_the_status_file(tmp_path, hop):
    """Each run gives the file back as it stops, so a run that starts right
    after the last one has ended takes it at once."""
    config = write_config(str(tmp_path), "office.json", 7, [endpoint(None, "tcp", free_port(),
                                                                     hop.port, 1)])
    runs = 12
    for i in range(runs):
        stderr_path = tmp_path / f"stderr{i}.txt"
        proc = start_service(config, stderr_path)
        try:
            wait_for(lambda: running(stderr_path), interval=0.002, what=f"running report {i}")
            stop(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    out = tmp_path / "dump.txt"
    subprocess.run([LINUX_BIN, "/dumplog", str(tmp_path), str(out)], check=True, timeout=30)
    text = out.read_text()
    assert text.count("Startup complete") == runs
    assert [line for line in text.splitlines() if "Unable to open status file" in line] == []


def test_files_cut_short_under_the_running_service(tmp_path, hop):
    """An operator's truncate of the status file and of the ring log: the
    service relays on, says so once for each file and makes them whole again."""
    listen = free_port()
    config = write_config(str(tmp_path), "office.json", 7, [endpoint(None, "tcp", listen,
                                                                     hop.port, 1)])
    stderr_path = tmp_path / "stderr.txt"
    proc = start_service(config, stderr_path)
    try:
        wait_for(lambda: running(stderr_path), what="running report")
        [status_file] = [p for p in tmp_path.glob("status*.bin")]
        size = status_file.stat().st_size
        os.truncate(status_file, 0)
        os.truncate(tmp_path / "log.bin", 0)
        # Renewed once a second: grown back by the next renewal (or the
        # service is gone, SIGBUS).
        wait_for(lambda: proc.poll() is not None or status_file.stat().st_size == size,
                 what="status file grown back")
        assert proc.poll() is None, f"the service ended with {proc.returncode}"
        assert exchange(listen, b"hi").endswith(b"hi")
        stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out = tmp_path / "dump.txt"
    subprocess.run([LINUX_BIN, "/dumplog", str(tmp_path), str(out)], check=True, timeout=30)
    text = out.read_text()
    assert text.count(" lost its mapping (file cut short or disk full); it is made anew") == 2, text
    assert "Shutting down" in text
