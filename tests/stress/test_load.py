"""Load against the Linux service: thousands of TCP pairs moving data both
ways and then closed, thousands of UDP flows, and a stop with every pair open.
Descriptors, threads and resident memory are read from /proc between steps."""

import socket
import time

import pytest

from stresslib import free_port, tcp_endpoint, write_config

PAIRS = 8000
FLOWS = 5000
NODES = [("127.0.0.1", 0, "10.0.0.9")]  # the hop's port is filled in per test
HEADER = 14 + 10 * len(NODES)


def start(tmp_path, services, load, name="load", udp=False):
    listen = free_port()
    nodes = [("127.0.0.1", load.hop_tcp, "10.0.0.9")]
    endpoints = [tcp_endpoint(listen, load.hop_tcp, nodes=nodes)]
    udp_listen = None
    if udp:
        udp_listen = free_port(socket.SOCK_DGRAM)
        endpoints.append(tcp_endpoint(udp_listen, load.hop_udp, kind="udp",
                                      nodes=[("127.0.0.1", load.hop_udp, "10.0.0.9")]))
    config = write_config(str(tmp_path), f"{name}.json", 7, endpoints)
    return services(config, tmp_path).start(), listen, udp_listen


def warm_up(svc, load, port):
    """A few pairs first, so that the relay threads and the allocator's arenas
    exist before the baseline is taken."""
    assert load.open(port, 50)["connected"] == 50
    assert load.exchange(4096)["ok"] == 50
    assert load.close_all()["hop_open"] == 0
    time.sleep(0.5)
    return svc.sample()


def test_8000_pairs_both_ways_then_closed_give_everything_back(tmp_path, services, loads):
    load = loads(header_skip=HEADER)
    svc, port, _ = start(tmp_path, services, load)
    base = warm_up(svc, load, port)

    opened = load.open(port, PAIRS, timeout_ms=90000)
    assert opened["connected"] == PAIRS and opened["hop_accepted"] == PAIRS, opened
    peak = svc.sample()
    assert peak["fds"] >= base["fds"] + 2 * PAIRS, (base, peak)
    moved = load.exchange(16384, timeout_ms=90000)
    assert moved["ok"] == PAIRS and moved["bad"] == 0, moved
    busy = svc.sample()
    closed = load.close_all(timeout_ms=60000)
    assert closed["hop_open"] == 0, closed

    fds = svc.settle(base["fds"], timeout=30)
    after = svc.sample()
    print(f"\n{PAIRS} pairs: open {opened['ms']} ms, 16 KiB each way {moved['ms']} ms, "
          f"close {closed['ms']} ms; baseline {base}, held {peak}, after exchange {busy}, "
          f"after close {after}")
    assert fds == base["fds"], (base, after)
    assert after["threads"] == base["threads"], (base, after)

    assert load.open(port, 10)["connected"] == 10
    assert load.exchange(1000)["ok"] == 10
    load.close_all()
    assert svc.stop() == 0
    assert not [l for l in svc.dump() if "Stopping proxy" in l]

    # Buffers of closed pairs go back; the allocator may keep some cached.
    assert after["rss_kib"] <= base["rss_kib"] + 64 * 1024, (
        f"the memory of closed pairs stays resident: {base['rss_kib']} KiB before, "
        f"{busy['rss_kib']} KiB with the pairs, {after['rss_kib']} KiB after")


def test_5000_udp_flows_and_the_stream_relay_beside_them(tmp_path, services, loads):
    load = loads(header_skip=HEADER)
    svc, port, udp_port = start(tmp_path, services, load, udp=True)
    base = warm_up(svc, load, port)
    flows = load.udp(udp_port, FLOWS, 200, timeout_ms=90000)
    assert flows["ok"] == FLOWS and flows["bad"] == 0, flows
    held = svc.sample()
    print(f"\n{FLOWS} flows in {flows['ms']} ms; baseline {base}, held {held}")
    # One socket per flow; they expire after the idle time-out (90 s in the
    # service: the expiry itself is checked by the stress_test suite with a
    # short time-out, and by `make soak` at full length).
    assert held["fds"] >= base["fds"] + FLOWS - 10, (base, held)
    assert load.open(port, 100)["connected"] == 100
    assert load.exchange(4096)["ok"] == 100
    assert load.close_all()["hop_open"] == 0
    assert svc.stop() == 0


def test_sigterm_with_8000_pairs_open_ends_within_2s(tmp_path, services, loads):
    load = loads(header_skip=HEADER)
    svc, port, _ = start(tmp_path, services, load)
    opened = load.open(port, PAIRS, timeout_ms=90000)
    assert opened["connected"] == PAIRS and opened["hop_accepted"] == PAIRS, opened
    assert load.exchange(512, timeout_ms=60000)["ok"] == PAIRS

    t0 = time.monotonic()
    svc.proc.send_signal(15)
    code = svc.proc.wait(timeout=30)
    exited = time.monotonic() - t0
    # The process has gone, so the system has closed every socket it held; the
    # clients and the next hop see their ends (the driver may lag on a busy machine).
    ended = load.wait_closed(5000)
    total = time.monotonic() - t0
    print(f"\nSIGTERM with {PAIRS} pairs: exit after {exited:.3f} s, every client ended "
          f"after {total:.3f} s")
    assert code == 0
    assert exited < 2.0
    assert ended["open"] == 0, ended
    # The next hop's side of every pair has ended too.
    assert load.close_all(timeout_ms=2000)["hop_open"] == 0
