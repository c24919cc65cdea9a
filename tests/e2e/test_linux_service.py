"""The Linux binary runs the service in the foreground: it relays traffic with
the route header, stops on SIGTERM, and leaves its run in the ring log."""

import os
import signal
import subprocess

import pytest

from helpers import (LINUX_BIN, exchange, free_port, route_header, wait_for,
                     write_config)


def start_service(config, stderr_path):
    err = open(stderr_path, "wb")
    proc = subprocess.Popen([LINUX_BIN, "/zumservice", config], stdout=subprocess.DEVNULL,
                            stderr=err)
    err.close()
    return proc


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def dump(folder, tmp_path):
    out = tmp_path / "dump.txt"
    subprocess.run([LINUX_BIN, "/dumplog", folder, str(out)], check=True, timeout=30)
    return [line.split(": ", 1)[1] for line in out.read_text().splitlines()]


def test_relays_stops_on_sigterm_and_logs_the_run(tmp_path, hop):
    listen = free_port()
    nodes = [("127.0.0.1", hop.port, "10.0.0.9")]
    config = write_config(str(tmp_path), "office.json", 7, [{
        "endpointNum": 1, "type": "tcp", "localIp": "127.0.0.1", "localPort": listen,
        "endpointIp": "10.0.0.1", "endpointPort": 443,
        "paths": [{"inIp": n[0], "inPort": n[1], "outIp": n[2]} for n in nodes]}])
    stderr_path = tmp_path / "stderr.txt"
    proc = start_service(config, stderr_path)
    try:
        wait_for(lambda: "running (accepts 5" in read(stderr_path), what="running report")
        assert exchange(listen, b"hello") == b"echo:" + route_header(7, "10.0.0.1", 443, nodes) + b"hello"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    wait_for(lambda: hop.received, what="next hop to see the connection end")
    assert hop.received[0] == route_header(7, "10.0.0.1", 443, nodes) + b"hello"

    lines = dump(str(tmp_path), tmp_path)
    assert lines == [
        "[ZUM] [office] Starting 0.0.1",
        "[ZUM] [office] Creating zum endpoints",
        f"[ZUM] [office] Endpoint: 10.0.0.1:443 Listen Address: 127.0.0.1:{listen} to 127.0.0.1:{hop.port}",
        "[ZUM] [office] Dropping privileges",
        "[ZUM] [office] Startup complete",
        "[ZUM] [office] Shutting down",
    ]


def test_bad_json_ends_with_code_2_and_two_plain_lines(tmp_path):
    config = tmp_path / "broken.json"
    config.write_text("{ not json")
    stderr_path = tmp_path / "stderr.txt"
    proc = start_service(str(config), stderr_path)
    assert proc.wait(timeout=30) == 1
    assert "exit codes 1066/2" in read(stderr_path)
    lines = dump(str(tmp_path), tmp_path)
    assert len(lines) == 2
    assert lines[0].startswith("[ZUM] Unable to load configuration from path: ")
    assert lines[1] == "[ZUM] Shutting down"


def test_listen_clash_is_fatal(tmp_path):
    port = free_port()
    config = write_config(str(tmp_path), "clash.json", 1, [
        {"type": "tcp", "localIp": "127.0.0.1", "localPort": port, "endpointIp": "127.0.0.1", "endpointPort": 9},
        {"type": "tcps", "localIp": "127.0.0.1", "localPort": port, "endpointIp": "127.0.0.1", "endpointPort": 9},
    ])
    proc = start_service(config, tmp_path / "stderr.txt")
    assert proc.wait(timeout=30) == 1
    lines = dump(str(tmp_path), tmp_path)
    assert lines[-1].startswith("[ZUM] [clash] Error: proxy start failed! ")
    assert not any("Shutting down" in l for l in lines)
