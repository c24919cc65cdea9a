"""The service with a low descriptor limit (256, soft and hard: the service
raises its soft limit to the hard one). Clients beyond what the descriptors
allow wait in the backlog; the pairs already open keep relaying, and the
relays recover when pairs close. A flood of UDP sources meets the flow bound
and never takes the descriptors that the stream relays need."""

import socket

import pytest

from stresslib import free_port, tcp_endpoint, write_config

LIMIT = 256


def start(tmp_path, services, load):
    a, b = free_port(), free_port()
    u = free_port(socket.SOCK_DGRAM)
    config = write_config(str(tmp_path), "tight.json", 3, [
        tcp_endpoint(a, load.hop_tcp),
        tcp_endpoint(b, load.hop_tcp),
        tcp_endpoint(u, load.hop_udp, kind="udp"),
    ])
    return services(config, tmp_path, nofile=LIMIT).start(), a, b, u


def test_clients_beyond_the_limit_wait_and_every_relay_recovers(tmp_path, services, loads):
    load = loads()
    svc, a, b, _ = start(tmp_path, services, load)
    base = svc.quiet_fds()

    # More clients than descriptors: the kernel completes every handshake, the
    # relay takes what its descriptors allow and leaves the rest waiting.
    opened = load.open(a, 200, timeout_ms=4000)
    assert opened["connected"] == 200, opened
    relayed = opened["hop_accepted"]
    assert 50 <= relayed < 200, opened
    assert svc.fds() <= LIMIT
    # The pairs that were accepted keep moving data; nothing comes back wrong.
    moved = load.exchange(8192, timeout_ms=4000)
    assert moved["bad"] == 0, moved
    assert moved["ok"] >= relayed - 2, (opened, moved)
    assert moved["ok"] + moved["failed"] + moved["unfinished"] == 200, moved

    # Closing them gives the descriptors back; both relays serve again.
    assert load.close_all(timeout_ms=20000)["hop_open"] == 0
    # The clients that waited in the backlog are accepted now, find their
    # client gone and end too.
    svc.settle(base, timeout=20)
    assert svc.quiet_fds() == base
    for port in (a, b):
        assert load.open(port, 40)["hop_accepted"] == 40
    again = load.exchange(8192)
    assert again["ok"] == 80 and again["bad"] == 0, again
    load.close_all()

    assert svc.stop() == 0
    lines = svc.dump()
    assert any(l.startswith(f"[ZUM] [tight] Can't accept on tcp/127.0.0.1:{a}, retrying")
               for l in lines), lines[-20:]
    assert not [l for l in lines if "Stopping proxy" in l]


def test_a_udp_flood_meets_the_flow_bound_and_streams_go_on(tmp_path, services, loads):
    load = loads()
    svc, a, b, u = start(tmp_path, services, load)
    # Twice as many sources as descriptors; the flows that open are echoed.
    flood = load.udp(u, 2 * LIMIT, 64, timeout_ms=4000)
    assert flood["bad"] == 0, flood
    assert 0 < flood["ok"] < 2 * LIMIT, flood
    # While those flows live (90 s), both stream relays still serve.
    for port in (a, b):
        opened = load.open(port, 10, timeout_ms=4000)
        assert opened["hop_accepted"] == 10, opened
    moved = load.exchange(4096, timeout_ms=4000)
    assert moved["ok"] == 20, moved
    load.close_all()
    assert svc.stop() == 0
    lines = svc.dump()
    # Dropped datagrams are logged once per episode, not once each.
    assert len([l for l in lines if "datagram" in l]) <= 5, lines[-20:]
    assert not [l for l in lines if "Stopping proxy" in l]
