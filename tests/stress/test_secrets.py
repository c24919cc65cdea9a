"""The endpoint's httpProxy credentials never reach the ring log or standard
error: not through a normal run with traffic and relay errors, not through a
failed start, not through a configuration that fails to load."""

import errno
import json
import os
import socket

import pytest

from helpers import RecordingHop, exchange
from stresslib import free_port, read_text, tcp_endpoint, write_config

USER = "zumUser7f3a9c"
PASSWORD = "zumPass9c1e44"
# Pieces too: a cut or quoted part of a secret is a leak as well.
NEEDLES = [USER, PASSWORD, "7f3a9c", "9c1e44"]


def proxy_settings():
    return {"username": USER, "password": PASSWORD,
            "internetDomains": ["example.org"], "privateDomains": ["corp.internal"]}


def assert_no_secret(*texts):
    for text in texts:
        for needle in NEEDLES:
            assert needle not in text, f"{needle!r} leaked into:\n{text}"


def run_texts(svc):
    """Standard error and the ring log's dump of a finished run."""
    lines = svc.dump() if os.path.exists(os.path.join(svc.folder, "log.bin")) else []
    return svc.stderr(), "\n".join(lines)


def test_a_run_with_traffic_and_errors_shows_no_credentials(tmp_path, services):
    hop = RecordingHop()
    try:
        port, refused, udp = free_port(), free_port(), free_port(socket.SOCK_DGRAM)
        config = write_config(str(tmp_path), "secret.json", 9, [
            tcp_endpoint(port, hop.port, httpProxy=proxy_settings()),
            tcp_endpoint(refused, free_port(), httpProxy=proxy_settings()),
            tcp_endpoint(udp, free_port(socket.SOCK_DGRAM), kind="udp", httpProxy=proxy_settings()),
            tcp_endpoint(free_port(), 1, kind="socks", httpProxy=proxy_settings()),
        ])
        svc = services(config, tmp_path).start()
        assert exchange(port, b"hi") == b"echo:hi"
        try:  # refused: closed without data, or reset (the client's bytes were unread)
            assert exchange(refused, b"hi") == b""
        except OSError as e:
            # A reset that comes before the client's half-close fails that
            # instead of the read.
            assert e.errno in (errno.ECONNRESET, errno.ENOTCONN, errno.EPIPE), e
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"datagram", ("127.0.0.1", udp))
        assert svc.stop() == 0
    finally:
        hop.close()
    err, log = run_texts(svc)
    assert "Can't forward traffic" in log  # the error path did run
    assert_no_secret(err, log)


def test_a_failed_start_shows_no_credentials(tmp_path, services):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    try:
        config = write_config(str(tmp_path), "secret.json", 9, [
            tcp_endpoint(blocker.getsockname()[1], 9, httpProxy=proxy_settings())])
        svc = services(config, tmp_path).start(wait=False)
        assert svc.proc.wait(timeout=30) == 1
    finally:
        blocker.close()
    err, log = run_texts(svc)
    assert "proxy start failed" in log
    assert_no_secret(err, log)


def good_file():
    return json.dumps({"clientId": 1, "endpoints": [
        tcp_endpoint(free_port(), 9, httpProxy=proxy_settings())]})


# Files that fail to load right at or after a credential: the loader's error
# text must not quote it.
BROKEN = [
    pytest.param(lambda: good_file().split(PASSWORD)[0] + PASSWORD,
                 id="cut off after the password"),
    pytest.param(lambda: good_file().replace(f'"{PASSWORD}"', f'"{PASSWORD}" x'),
                 id="junk after the password"),
    pytest.param(lambda: good_file().replace(PASSWORD, PASSWORD + "\\q"),
                 id="bad escape in the password"),
    pytest.param(lambda: good_file().replace(USER, USER + "\t"),
                 id="control character in the user name"),
    pytest.param(lambda: good_file().replace(f'"{PASSWORD}"', "[1]"),
                 id="password of the wrong type"),
    pytest.param(lambda: good_file() + f' "{PASSWORD}"', id="text after the file"),
]


@pytest.mark.parametrize("make", BROKEN)
def test_a_configuration_that_fails_to_load_shows_no_credentials(make, tmp_path, services):
    config = tmp_path / "secret.json"
    config.write_text(make())
    svc = services(str(config), tmp_path).start(wait=False)
    assert svc.proc.wait(timeout=30) == 1
    err, log = run_texts(svc)
    assert "Unable to load configuration from path" in log
    assert "exit codes 1066/2" in err
    assert_no_secret(err, log)
