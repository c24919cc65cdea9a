"""The Windows binary as a real service in a Wine prefix: created through the
service control manager, started, carrying traffic with the route header,
stopped, and its ring log dumped by the same executable."""

import os
import socket
import time

import pytest

import wine
from helpers import WINDOWS_BIN, exchange, route_header, wait_for, write_config


@pytest.fixture(scope="module", autouse=True)
def prefix():
    wine.start_server()
    yield
    wine.stop_server()


def install(name, config):
    service = "GavoZum$" + name
    wine.sc("delete", service)
    command = f"{wine.winpath(WINDOWS_BIN)} /zumservice {wine.winpath(config)}"
    code, text = wine.sc("create", service, "binpath=", command)
    assert wine.service_state(service) is not None, text
    return service


def dump(folder, tmp_path):
    out = tmp_path / "dump.txt"
    code, text = wine.run(WINDOWS_BIN, "/dumplog", wine.winpath(folder), wine.winpath(out))
    assert code == 0, text
    return [line.split(": ", 1)[1] for line in out.read_text().splitlines()]


def test_service_relays_and_stops(tmp_path, hop):
    nodes = [("127.0.0.1", hop.port, "10.0.0.9")]
    made = []

    def start(listen, folder):
        config = write_config(folder, "office.json", 7, [{
            "type": "tcp", "localIp": "127.0.0.1", "localPort": listen,
            "endpointIp": "10.0.0.1", "endpointPort": 443,
            "paths": [{"inIp": n[0], "inPort": n[1], "outIp": n[2]} for n in nodes]}])
        made.append(install("office", config))
        wine.start_service(made[-1], folder)
        return made[-1]

    try:
        listen, folder, service = wine.start_on_free_port(start, str(tmp_path))
        header = route_header(7, "10.0.0.1", 443, nodes)
        assert exchange(listen, b"hello") == b"echo:" + header + b"hello"
        wine.sc("stop", service)
        state = wait_for(lambda: (s := wine.service_state(service)) and s[0] == 1 and s,
                         timeout=60, what="STOPPED")
        assert state == (1, 0, 0)
    finally:
        if made:
            wine.sc("stop", made[-1])
            wine.sc("delete", made[-1])

    lines = dump(folder, tmp_path)
    assert lines == [
        "[ZUM] [office] Starting 0.0.1",
        "[ZUM] [office] Creating zum endpoints",
        f"[ZUM] [office] Endpoint: 10.0.0.1:443 Listen Address: 127.0.0.1:{listen} to 127.0.0.1:{hop.port}",
        "[ZUM] [office] Dropping privileges",
        "[ZUM] [office] Startup complete",
        "[ZUM] [office] Shutting down",
    ]


def test_bad_json_reports_1066_with_code_2(tmp_path):
    config = tmp_path / "broken.json"
    config.write_text("{ not json")
    service = install("broken", str(config))
    try:
        wine.sc("start", service)
        state = wait_for(lambda: (s := wine.service_state(service)) and s[0] == 1 and s[1] != 1077 and s,
                         timeout=60, what="STOPPED after the failed start")
        assert state == (1, 1066, 2)
    finally:
        wine.sc("delete", service)
    lines = dump(str(tmp_path), tmp_path)
    assert len(lines) == 2
    assert lines[0].startswith("[ZUM] Unable to load configuration from path: ")
    assert lines[1] == "[ZUM] Shutting down"


def test_a_start_on_a_taken_port_fails_at_once_and_is_tried_again(tmp_path):
    # The service's listener fails and its process ends by design while
    # START_PENDING, which Wine's service manager never notices: the start
    # must see the process gone and show the ring log rather than wait out
    # its time-out, and a start that takes ports from the system tries again.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        listens = []

        def start(port, folder):
            # The first start finds its port taken, as when something else
            # took it between the test's look and the service's listen.
            listens.append(port if listens else taken.getsockname()[1])
            config = write_config(folder, "taken.json", 3, [{
                "type": "tcp", "localIp": "127.0.0.1", "localPort": listens[-1],
                "endpointIp": "10.0.0.1", "endpointPort": 443, "paths": []}])
            wine.start_service(install("taken", config), folder, timeout=120)

        t0 = time.monotonic()
        try:
            port, folder, _ = wine.start_on_free_port(start, str(tmp_path))
        finally:
            wine.sc("stop", "GavoZum$taken")
            wine.sc("delete", "GavoZum$taken")
        took = time.monotonic() - t0
        assert listens == [taken.getsockname()[1], port]
    assert took < 60, took
    first = dump(str(tmp_path), tmp_path)
    assert first[-1].startswith("[ZUM] [taken] Error: proxy start failed! "), first
    assert "[ZUM] [taken] Startup complete" in dump(folder, tmp_path)
