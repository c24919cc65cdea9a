"""The UDP relays against senders that try to take the process's resources:
many new source ports across several UDP endpoints (the descriptors), and a
stream of datagrams too long to relay (the ring log)."""

import socket

from stresslib import free_port, tcp_endpoint, wait_for, write_config

LIMIT = 256


def echo_through(load, port):
    """One client through a TCP endpoint, echoed by the load driver's hop."""
    opened = load.open(port, 1, timeout_ms=3000)
    moved = load.exchange(1024, timeout_ms=3000)
    load.close_all(timeout_ms=5000)
    return opened["hop_accepted"] == 1 and moved["ok"] == 1, (opened, moved)


def flood(port, sources):
    """One datagram from each of that many new source ports."""
    for _ in range(sources):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"x", ("127.0.0.1", port))


def test_one_flow_budget_for_every_udp_endpoint(tmp_path, services, loads):
    load = loads()
    # A next hop that takes every datagram and never answers: each flow
    # lives its full idle time.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    hop = silent.getsockname()[1]
    a = free_port()
    udps = [free_port(socket.SOCK_DGRAM) for _ in range(3)]
    config = write_config(str(tmp_path), "budget.json", 3,
                          [tcp_endpoint(a, load.hop_tcp)] +
                          [tcp_endpoint(u, hop, kind="udp") for u in udps])
    svc = services(config, tmp_path, nofile=LIMIT).start()
    try:
        # Each endpoint alone could take the whole budget; three of them must
        # still leave the stream relays their reserve.
        for u in udps:
            flood(u, 130)
            svc.quiet_fds()
            ok, why = echo_through(load, a)
            assert ok, (u, svc.fds(), why)
        # Renewed by more new sources: the flows live on, and so does the TCP
        # endpoint.
        for u in udps:
            flood(u, 60)
        svc.quiet_fds()
        assert svc.fds() < LIMIT - 16
        ok, why = echo_through(load, a)
        assert ok, (svc.fds(), why)
        assert svc.stop() == 0
    finally:
        silent.close()
    lines = svc.dump()
    assert not [l for l in lines if "Can't accept" in l], lines[-10:]
    assert not [l for l in lines if "Stopping proxy" in l]
    # One line per endpoint and episode, not one per datagram.
    assert 1 <= len([l for l in lines if "Dropping datagrams from new sources" in l]) <= 3


def udp_socket_state(port):
    """The bytes waiting in the receive queue of the UDP socket on port, and
    the datagrams it dropped."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16), int(fields[-1])
    return 0, 0


def test_oversized_datagrams_do_not_wipe_the_ring(tmp_path, services):
    hop = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    hop.bind(("127.0.0.1", 0))
    hop.settimeout(10)
    u = free_port(socket.SOCK_DGRAM)
    # One node: a route header of 24 bytes, so 65 500 bytes do not fit.
    ep = tcp_endpoint(u, 9, kind="udp", nodes=[("127.0.0.1", hop.getsockname()[1], "10.0.0.2")])
    config = write_config(str(tmp_path), "ring.json", 3, [ep])
    svc = services(config, tmp_path).start()
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        # More than the ring's 2048 lines, in runs that the listener's
        # receive buffer (4 MiB, granted to root) holds: each run is read
        # before the next is sent.
        payload = b"o" * 65500
        for _ in range(0, 2200, 40):
            for _ in range(40):
                client.sendto(payload, ("127.0.0.1", u))
            wait_for(lambda: udp_socket_state(u)[0] == 0, timeout=10, interval=0.002,
                     what="the relay to read the run")
        assert udp_socket_state(u)[1] == 0  # every one was read
        client.sendto(b"fits", ("127.0.0.1", u))
        assert hop.recv(70000)[24:] == b"fits"
        assert svc.stop() == 0
    finally:
        client.close()
        hop.close()
    lines = svc.dump()
    assert [l for l in lines if "Endpoint: 127.0.0.1:9 Listen Address: " in l], lines[:5]
    assert len([l for l in lines if "Dropping a datagram from udp/" in l]) == 1
