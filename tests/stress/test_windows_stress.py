"""The Windows service under Wine, installed through Wine's service control
manager: a STOP with hundreds of pairs open ends them all at once, and a burst
of clients that connect and reset at once leaves the relay accepting."""

import os
import socket
import struct
import time

import pytest

import wine
from helpers import WINDOWS_BIN, wait_for, write_config
from stresslib import tcp_endpoint

pytestmark = pytest.mark.skipif(
    not (os.path.exists(WINDOWS_BIN) and os.path.exists(wine.WINE)),
    reason="needs the Windows build and Wine")

HEADER = 24  # one node


@pytest.fixture(scope="module", autouse=True)
def prefix():
    wine.start_server()
    yield
    wine.stop_server()


@pytest.fixture
def service():
    """Installs and starts a service for a configuration that write(port,
    folder) writes into folder (or a folder below it, when a taken port makes
    the start try again); gives (service, port, folder). Stopped and deleted
    at the end."""
    made = []

    def install(name, write, folder):
        svc = "GavoZum$" + name

        def start(port, where):
            config = write(port, where)
            wine.sc("delete", svc)
            command = f"{wine.winpath(WINDOWS_BIN)} /zumservice {wine.winpath(config)}"
            _, text = wine.sc("create", svc, "binpath=", command)
            assert wine.service_state(svc) is not None, text
            if svc not in made:
                made.append(svc)
            wine.start_service(svc, where)

        port, where, _ = wine.start_on_free_port(start, folder)
        return svc, port, where

    yield install
    for svc in made:
        wine.sc("stop", svc)
        wine.sc("delete", svc)


def stopped(svc):
    return wait_for(lambda: (s := wine.service_state(svc)) and s[0] == 1 and s, timeout=60,
                    what="STOPPED")


def dump(folder):
    out = os.path.join(folder, "dump.txt")
    code, text = wine.run(WINDOWS_BIN, "/dumplog", wine.winpath(folder), wine.winpath(out))
    assert code == 0, text
    with open(out, encoding="utf-8", errors="replace") as f:
        return [l.split(": ", 1)[1] for l in f.read().splitlines()]


def test_stop_with_500_pairs_open_ends_them_within_2s(tmp_path, service, loads):
    load = loads(header_skip=HEADER)
    svc, port, folder = service("winload", lambda port, where: write_config(
        where, "winload.json", 4,
        [tcp_endpoint(port, load.hop_tcp, nodes=[("127.0.0.1", load.hop_tcp, "10.0.0.9")])]),
        str(tmp_path))
    opened = load.open(port, 500, timeout_ms=60000)
    assert opened["connected"] == 500 and opened["hop_accepted"] == 500, opened
    moved = load.exchange(8192, timeout_ms=60000)
    assert moved["ok"] == 500 and moved["bad"] == 0, moved

    t0 = time.monotonic()
    wine.sc("stop", svc)
    t1 = time.monotonic()  # Wine's sc has run and delivered the STOP
    ended = load.wait_closed(5000)
    t2 = time.monotonic()
    print(f"\nWindows STOP with 500 pairs: sc stop {t1 - t0:.3f} s, every client ended "
          f"{t2 - t1:.3f} s later")
    assert ended["open"] == 0, ended
    assert t2 - t1 < 2.0
    assert stopped(svc) == (1, 0, 0)
    assert load.close_all(timeout_ms=2000)["hop_open"] == 0
    assert dump(folder)[-1] == "[ZUM] [winload] Shutting down"


def test_a_burst_of_clients_that_reset_at_once_leaves_the_relay_accepting(tmp_path, service,
                                                                           loads):
    load = loads(header_skip=HEADER)
    svc, port, folder = service("winburst", lambda port, where: write_config(
        where, "winburst.json", 4,
        [tcp_endpoint(port, load.hop_tcp, nodes=[("127.0.0.1", load.hop_tcp, "10.0.0.9")])]),
        str(tmp_path))
    for _ in range(4):
        socks = []
        for _ in range(500):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.connect(("127.0.0.1", port))
            socks.append(s)
        for s in socks:
            s.close()  # a reset, before the relay has accepted most of them
    opened = load.open(port, 20, timeout_ms=10000)
    assert opened["hop_accepted"] == 20, opened
    assert load.exchange(1000, timeout_ms=10000)["ok"] == 20
    load.close_all()
    wine.sc("stop", svc)
    assert stopped(svc) == (1, 0, 0)
    lines = dump(folder)
    assert not [l for l in lines if "Stopping proxy" in l], lines
