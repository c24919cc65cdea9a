"""The status file and gavozum-status on the Linux build: counters exact
after known traffic on each endpoint type, the Prometheus form read by a real
parser, "stopped" after a stop with the last values kept, a new start from
zero, a service that relays on when it cannot keep the file, every way out
recorded with its exit code and error, and a killed service seen at once."""

import calendar
import errno
import json
import os
import re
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
    """The one service's object of the array --json prints."""
    r = status("--json", folder)
    assert r.returncode == 0, r.stderr
    docs = json.loads(r.stdout)
    assert isinstance(docs, list) and len(docs) == 1, r.stdout
    return docs[0]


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

    # A stop leaves the last values and the state "stopped", with nothing
    # open: the UDP flow ends with the process.
    doc = status_json(str(tmp_path))
    assert doc["state"] == "stopped" and doc["exitCode"] == 0 and doc["lastError"] is None
    eps = {e["endpointNum"]: e for e in doc["endpoints"]}
    assert eps[1]["accepted"] == 10 and eps[3]["dialFailures"] == 3
    assert eps[2]["accepted"] == 1 and eps[2]["open"] == 0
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


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(gavozum VERSION (\S+)", f.read()).group(1)


def test_version_endpoint_states_dial_failure_texts_and_unix_times(tmp_path):
    """Each endpoint says it listens, the text of its last dial failure
    beside its time, and a TLS next hop that fails the handshake counts apart;
    the service its version; the times also as Unix seconds."""
    not_tls = socket.socket()  # takes the connection, then closes it unread
    not_tls.bind(("127.0.0.1", 0))
    not_tls.listen()
    stopping = threading.Event()

    def close_each():
        not_tls.settimeout(0.2)
        while not stopping.is_set():
            try:
                conn, _ = not_tls.accept()
            except socket.timeout:
                continue
            conn.close()

    closer = threading.Thread(target=close_each, daemon=True)
    closer.start()
    refused_port, tls_port = free_port(), free_port()
    config = write_config(str(tmp_path), "office.json", 7, [
        endpoint(None, "tcp", refused_port, free_port(), 1),
        endpoint(None, "tcps", tls_port, not_tls.getsockname()[1], 2)])
    stderr_path = tmp_path / "stderr.txt"
    proc = start_service(config, stderr_path)
    try:
        wait_for(lambda: running(stderr_path), what="running report")
        for port in (refused_port, tls_port):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.settimeout(10)
                assert s.recv(16) == b""
        doc = wait_for(lambda: (d := status_json(str(tmp_path)))["state"] == "running" and all(
            e["dialFailures"] == 1 for e in d["endpoints"]) and d, what="both dial failures")
        assert doc["version"] == project_version()
        assert doc["startedUnix"] == calendar.timegm(time.strptime(
            doc["started"][:19], "%Y-%m-%dT%H:%M:%S"))
        assert abs(time.time() - doc["updatedUnix"]) < 30  # what `now - .updatedUnix` uses
        eps = {e["endpointNum"]: e for e in doc["endpoints"]}
        assert all(e["state"] == "listening" and e["stopReason"] is None for e in eps.values())
        assert eps[1]["lastDialFailureError"] == os.strerror(errno.ECONNREFUSED)
        assert eps[1]["tlsHandshakeFailures"] == 0
        assert eps[2]["lastDialFailureError"].startswith("tls: handshake failed"), eps[2]
        assert eps[2]["tlsHandshakeFailures"] == 1
        for e in eps.values():
            assert e["lastDialFailureUnix"] == calendar.timegm(time.strptime(
                e["lastDialFailure"][:19], "%Y-%m-%dT%H:%M:%S"))
            assert e["tlsCertificateExpiry"] is None and e["tlsCertificateExpiryUnix"] is None

        text = status(str(tmp_path)).stdout
        assert f"Version:  {project_version()}\n" in text
        assert (f"Endpoint 1: last dial failure {eps[1]['lastDialFailure']}: "
                f"{os.strerror(errno.ECONNREFUSED)}\n") in text
        assert f"Endpoint 2: last dial failure {eps[2]['lastDialFailure']}: tls: handshake" in text
        prom = status("--prometheus", str(tmp_path)).stdout
        assert f'gavozum_build_info{{name="office",version="{project_version()}"}} 1\n' in prom
        assert ('gavozum_tls_handshake_failures_total{name="office",endpoint="2",type="tcps",'
                f'listen="127.0.0.1:{tls_port}"}} 1\n') in prom
        assert ('gavozum_endpoint_listening{name="office",endpoint="1",type="tcp",'
                f'listen="127.0.0.1:{refused_port}"}} 1\n') in prom
        stop(proc)
    finally:
        stopping.set()
        closer.join()
        not_tls.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_service_relays_without_a_status_file_it_cannot_open(tmp_path, hop):
    (tmp_path / "status-office.bin").mkdir()  # in the way: the file cannot be opened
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


def test_every_way_out_leaves_stopped_with_the_exit_code_and_the_error(tmp_path, hop):
    """A relay that cannot start ends the process at once, a configuration
    that does not load ends the run before its relays, a stop request ends it
    cleanly: each leaves "stopped" with how it ended, in every form."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        cases = [
            ("port taken", [endpoint(None, "tcp", taken.getsockname()[1], hop.port, 1)], 1,
             "Error: proxy start failed! "),
            ("missing roots file", [dict(endpoint(None, "tcps", free_port(), hop.port, 1),
                                         tlsRootCaFile="missing.pem")], 1,
             "Error: proxy start failed! "),
            ("does not load", None, 2, ""),
        ]
        for what, endpoints, code, error in cases:
            folder = tmp_path / what.replace(" ", "-")
            folder.mkdir()
            if endpoints is None:
                config = str(folder / "office.json")
                with open(config, "w") as f:
                    f.write("{")
            else:
                config = write_config(str(folder), "office.json", 7, endpoints)
            proc = start_service(config, folder / "stderr.txt")
            assert proc.wait(timeout=30) == 1, what
            doc = status_json(str(folder))
            assert doc["state"] == "stopped", (what, doc)
            assert doc["exitCode"] == code, (what, doc)
            assert doc["lastError"] and doc["lastError"].startswith(error), (what, doc)
            text = status(str(folder)).stdout
            assert f"State:    stopped\nExit:     code {code}\nError:    " in text, (what, text)
            r = status("--check", str(folder))
            assert r.returncode == 2, (what, r.stdout)
            assert r.stdout.startswith(f"CRITICAL - office stopped with exit code {code}: "), r.stdout
            prom = status("--prometheus", str(folder)).stdout
            assert f'gavozum_exit_code{{name="office"}} {code}\n' in prom, (what, prom)
            assert 'gavozum_last_error_info{name="office",error="' in prom, (what, prom)
    finally:
        taken.close()

    # A stop request: a clean end, which a check reports as a warning.
    listen = free_port()
    config = write_config(str(tmp_path), "office.json", 7, [endpoint(None, "tcp", listen,
                                                                     hop.port, 1)])
    proc = start_service(config, tmp_path / "stderr.txt")
    try:
        wait_for(lambda: running(tmp_path / "stderr.txt"), what="running report")
        stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    doc = status_json(str(tmp_path))
    assert doc["state"] == "stopped" and doc["exitCode"] == 0 and doc["lastError"] is None
    r = status("--check", str(tmp_path))
    assert (r.returncode, r.stdout) == (1, "WARNING - office stopped\n")


def test_a_killed_service_is_not_responding_at_once(tmp_path, hop):
    """Its heartbeat is still fresh, but its process has gone."""
    listen = free_port()
    config = write_config(str(tmp_path), "office.json", 7, [endpoint(None, "tcp", listen,
                                                                     hop.port, 1)])
    proc = start_service(config, tmp_path / "stderr.txt")
    try:
        wait_for(lambda: running(tmp_path / "stderr.txt"), what="running report")
        wait_for(lambda: status_json(str(tmp_path))["state"] == "running", what="running status")
        r = status("--check", str(tmp_path))
        assert (r.returncode, r.stdout) == (0, "OK - office running\n")
    finally:
        proc.kill()
        proc.wait()
    doc = status_json(str(tmp_path))
    assert doc["state"] == "not responding", doc
    r = status("--check", str(tmp_path))
    assert (r.returncode, r.stdout) == (2, "CRITICAL - office not responding\n")


def test_services_sharing_a_folder_each_keep_their_status(tmp_path, hop):
    """Two configurations in one folder: two status files, one shared ring
    log; the folder shows both by name, a name or a configuration file one."""
    procs = []
    try:
        for name in ("office", "lab"):
            config = write_config(str(tmp_path), f"{name}.json", 7, [
                endpoint(None, "tcp", free_port(), hop.port, 1)])
            procs.append(start_service(config, tmp_path / f"{name}.txt"))
            wait_for(lambda: running(tmp_path / f"{name}.txt"), what=f"{name} running")
        assert sorted(os.listdir(tmp_path)) == sorted([
            "lab.json", "lab.txt", "log.bin", "office.json", "office.txt",
            "status-lab.bin", "status-office.bin"])
        r = status("--json", str(tmp_path))
        docs = json.loads(r.stdout)
        assert [d["name"] for d in docs] == ["lab", "office"]
        assert [d["pid"] for d in docs] == [procs[1].pid, procs[0].pid]
        assert [d["name"] for d in json.loads(status("--json", str(tmp_path), "office").stdout)] \
            == ["office"]
        assert [d["name"] for d in json.loads(
            status("--json", str(tmp_path / "lab.json")).stdout)] == ["lab"]
        wait_for(lambda: status("--check", str(tmp_path)).returncode == 0, what="both running")
        for p in procs:
            stop(p)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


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
