"""gavozum-check on both builds: a sound file, a file the service would not
start, a port in use and a file that cannot be loaded; exit codes 0 and 1,
no log.bin written. The Windows build is a console program run under Wine."""

import os
import socket
import subprocess

import pytest

import wine
from helpers import ROOT, free_port, write_config

LINUX_CHECK = os.path.join(ROOT, "build", "linux", "gavozum-check")
WINDOWS_CHECK = os.path.join(ROOT, "build", "windows", "gavozum-check.exe")


def run_linux(path):
    proc = subprocess.run([LINUX_CHECK, path], capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode() + proc.stderr.decode()


def run_windows(path):
    # Wine passes the low 8 bits of an exit code, enough for 0 and 1.
    return wine.run(WINDOWS_CHECK, wine.winpath(path))


@pytest.fixture(scope="module", params=["linux", "windows"])
def check(request):
    binary = LINUX_CHECK if request.param == "linux" else WINDOWS_CHECK
    if not os.path.exists(binary):
        pytest.skip(f"{binary} not built")
    if request.param == "linux":
        yield run_linux
    else:
        wine.start_server()
        yield run_windows
        wine.stop_server()


def endpoint(kind, port, **extra):
    e = {"endpointNum": 1, "type": kind, "localIp": "127.0.0.1", "localPort": port,
         "endpointIp": "10.0.0.1", "endpointPort": 443,
         "paths": [{"inIp": "192.168.1.2", "inPort": 8000, "outIp": "172.16.0.3"}]}
    e.update(extra)
    return e


def test_sound_file(check, tmp_path):
    path = write_config(str(tmp_path), "site.json", 7, [
        endpoint("tcp", free_port()), endpoint("udp", free_port(socket.SOCK_DGRAM), paths=[]),
        endpoint("tcps", free_port(), tlsServerName="relay.example")])
    rc, out = check(path)
    assert rc == 0, out
    assert "configuration: site (" in out
    assert ("route header (24 bytes): 18 00 01 00 07 00 00 00 01 00 00 0A BB 01 02 01 "
            "A8 C0 40 1F 03 00 10 AC") in out
    assert "tls name checked: relay.example" in out
    assert out.count("would start: yes") == 3
    assert "result: the service would start 3 relay(s)" in out
    assert not os.path.exists(tmp_path / "log.bin")


def test_file_that_would_not_start(check, tmp_path):
    (tmp_path / "empty.pem").write_text("")
    path = write_config(str(tmp_path), "site.json", 7, [
        endpoint("TCP", 0),
        endpoint("tcp", 0, endpointIp="example.org"),
        endpoint("tcps", 0, tlsRootCaFile="empty.pem"),
        endpoint("tcp", 0, endpointIp="10.0.0.2")])
    rc, out = check(path)
    assert rc == 1, out
    assert 'would start: no, type "TCP" names no relay' in out
    assert 'endpointIp "example.org" is not an IPv4 address' in out
    assert "would start: no, the TLS roots cannot be loaded: " in out and "empty.pem" in out
    assert "would start: no, duplicate of endpoint 2 (tcp://127.0.0.1:0); dropped" in out
    assert 'result: the service would not start: at endpoint 2 it would log "Error: proxy start failed! ' in out


def test_port_in_use_is_reported(check, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        path = write_config(str(tmp_path), "site.json", 7, [endpoint("tcp", taken.getsockname()[1])])
        rc, out = check(path)
    assert rc == 0, out
    assert "listen address: in use now" in out


def test_unloadable_file(check, tmp_path):
    (tmp_path / "bad.json").write_text('{"clientId": ')
    rc, out = check(str(tmp_path / "bad.json"))
    assert rc == 1
    assert out.startswith("Unable to load configuration from path: "), out
    assert not os.path.exists(tmp_path / "log.bin")
