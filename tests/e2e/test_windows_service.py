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
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    listens = []

    def start(listen, folder):
        # The first start finds its port taken, as when something else took
        # it between the test's look and the service's listen: the listener
        # fails and the process ends by design while START_PENDING, which
        # Wine's service manager never notices. The start must see the
        # process gone at once, and then try another port.
        listens.append(listen if listens else taken.getsockname()[1])
        config = write_config(folder, "office.json", 7, [{
            "type": "tcp", "localIp": "127.0.0.1", "localPort": listens[-1],
            "endpointIp": "10.0.0.1", "endpointPort": 443,
            "paths": [{"inIp": n[0], "inPort": n[1], "outIp": n[2]} for n in nodes]}])
        made.append(install("office", config))
        wine.start_service(made[-1], folder, timeout=120)
        return made[-1]

    try:
        t0 = time.monotonic()
        listen, folder, service = wine.start_on_free_port(start, str(tmp_path))
        assert time.monotonic() - t0 < 60
        assert listens == [taken.getsockname()[1], listen]
        taken.close()
        header = route_header(7, "10.0.0.1", 443, nodes)
        assert exchange(listen, b"hello") == b"echo:" + header + b"hello"
        wine.sc("stop", service)
        state = wait_for(lambda: (s := wine.service_state(service)) and s[0] == 1 and s,
                         timeout=60, what="STOPPED")
        assert state == (1, 0, 0)
    finally:
        taken.close()
        if made:
            wine.sc("stop", made[-1])
            wine.sc("delete", made[-1])

    first = dump(str(tmp_path), tmp_path)
    assert first[-1].startswith("[ZUM] [office] Error: proxy start failed! "), first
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

