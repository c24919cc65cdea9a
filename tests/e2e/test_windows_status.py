"""gavozum-status.exe against the Windows build running as a real service in
Wine: counters of TCP, UDP (the completion-port path) and refused dials, then
"stopped" with the last values after sc stop."""

import json
import os
import socket

import pytest

import wine
from helpers import ROOT, WINDOWS_BIN, exchange, free_port, route_header, wait_for, write_config

STATUS_EXE = os.path.join(ROOT, "build", "windows", "gavozum-status.exe")
HEADER_LEN = 14 + 10  # one path node


@pytest.fixture(scope="module", autouse=True)
def prefix():
    wine.start_server()
    yield
    wine.stop_server()


def status_json(folder):
    """The one service's object of the array --json prints."""
    code, text = wine.run(STATUS_EXE, "--json", wine.winpath(folder))
    assert code == 0, text
    docs = json.loads(text)
    assert isinstance(docs, list) and len(docs) == 1, text
    return docs[0]


def test_status_of_a_running_then_stopped_service(tmp_path, hop):
    answers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the UDP next hop
    answers.bind(("127.0.0.1", 0))
    answers.settimeout(10)
    closed_hop = free_port()  # nothing listens there
    ports = {}
    made = []

    def start(listen, folder):
        ports.update(tcp=listen, udp=free_port(socket.SOCK_DGRAM), refused=free_port())

        def ep(num, kind, port, hop_port):
            return {"endpointNum": num, "type": kind, "localIp": "127.0.0.1", "localPort": port,
                    "endpointIp": "10.0.0.1", "endpointPort": 443,
                    "paths": [{"inIp": "127.0.0.1", "inPort": hop_port, "outIp": "10.0.0.9"}]}
        config = write_config(folder, "office.json", 7, [
            ep(1, "tcp", listen, hop.port), ep(2, "udp", ports["udp"], answers.getsockname()[1]),
            ep(3, "tcp", ports["refused"], closed_hop)])
        service = "GavoZum$office"
        wine.sc("delete", service)
        command = f"{wine.winpath(WINDOWS_BIN)} /zumservice {wine.winpath(config)}"
        wine.sc("create", service, "binpath=", command)
        made.append(service)
        wine.start_service(service, folder, timeout=120)
        return service

    try:
        _, folder, service = wine.start_on_free_port(start, str(tmp_path))
        header = route_header(7, "10.0.0.1", 443, [("127.0.0.1", hop.port, "10.0.0.9")])
        for n in (10, 20, 30):
            assert exchange(ports["tcp"], b"x" * n) == b"echo:" + header + b"x" * n
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.settimeout(10)
            for n in (1, 2, 3, 4, 5):
                c.sendto(b"u" * n, ("127.0.0.1", ports["udp"]))
                data, relay = answers.recvfrom(70000)
                assert data[HEADER_LEN:] == b"u" * n
                answers.sendto(b"a" * (2 * n), relay)
                assert c.recvfrom(70000)[0] == b"a" * (2 * n)
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", ports["refused"]), timeout=30) as s:
                s.settimeout(30)
                try:
                    assert s.recv(16) == b""
                except ConnectionResetError:
                    pass

        expected = {
            1: dict(open=0, accepted=3, dialFailures=0, bytesToNextHop=60,
                    bytesToClients=60 + 3 * (5 + len(header))),
            2: dict(open=1, accepted=1, dialFailures=0, bytesToNextHop=15, bytesToClients=30),
            3: dict(open=0, accepted=3, dialFailures=3, bytesToNextHop=0, bytesToClients=0),
        }

        def counters():
            doc = status_json(folder)
            got = {e["endpointNum"]: {k: e[k] for k in expected[1]} for e in doc["endpoints"]}
            return doc if got == expected else None

        doc = wait_for(counters, timeout=60, interval=0.5, what="the counters of the traffic")
        assert doc["name"] == "office" and doc["state"] == "running"
        assert doc["endpoints"][2]["lastDialFailure"].endswith("Z")
        # The refused dial's text (Wine's own wording, so not compared), every
        # relay listening, the program's version, the times as Unix seconds.
        assert doc["endpoints"][2]["lastDialFailureError"], doc["endpoints"][2]
        assert doc["endpoints"][0]["lastDialFailureError"] is None
        assert [e["state"] for e in doc["endpoints"]] == ["listening"] * 3
        assert doc["version"] and doc["updatedUnix"] >= doc["startedUnix"] > 0
        # Line feeds only: the exposition format's parsers refuse CRLF.
        code, text = wine.run(STATUS_EXE, "--prometheus", wine.winpath(folder))
        assert code == 0 and 'gavozum_up{name="office"} 1\n' in text, text
        assert "\r" not in text, repr(text[:200])
        code, text = wine.run(STATUS_EXE, "--check", wine.winpath(folder))
        assert (code, text) == (0, "OK - office running\n"), text

        wine.sc("stop", service)
        wait_for(lambda: (s := wine.service_state(service)) and s[0] == 1, timeout=60,
                 what="STOPPED")
        doc = status_json(folder)
        assert doc["state"] == "stopped" and doc["exitCode"] == 0 and doc["lastError"] is None
        assert doc["endpoints"][0]["accepted"] == 3 and doc["endpoints"][2]["dialFailures"] == 3
        code, text = wine.run(STATUS_EXE, wine.winpath(folder))
        assert code == 0 and "State:    stopped" in text, text
    finally:
        answers.close()
        for service in made:
            wine.sc("stop", service)
            wine.sc("delete", service)

    # A folder without a status file: a clear error and exit code 1.
    (tmp_path / "nothing-here").mkdir()
    code, text = wine.run(STATUS_EXE, wine.winpath(tmp_path / "nothing-here"))
    assert code == 1 and "status-NAME.bin" in text, text
