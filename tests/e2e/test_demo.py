"""make run's demo end to end: the service relays a web request through the
demo relay node, which prints the route header it decoded; the printed line
must match the demo configuration, and the run must land in the ring log."""

import json
import os
import re
import signal
import subprocess
import urllib.request

import pytest

from helpers import LINUX_BIN, ROOT, free_port, wait_for

SCRIPT = os.path.join(ROOT, "examples", "run-demo.sh")

pytestmark = pytest.mark.skipif(not os.path.exists(LINUX_BIN), reason="Linux build missing")


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def test_demo_relays_through_the_node(tmp_path):
    ports = {"DEMO_PORT": free_port(), "DEMO_WEB_PORT": free_port(), "DEMO_NODE_PORT": free_port()}
    demo = tmp_path / "demo"
    env = dict(os.environ, DEMO_DIR=str(demo), **{k: str(v) for k, v in ports.items()})
    out_path = tmp_path / "out.txt"
    with open(out_path, "wb") as out:
        # A session of its own, so that Ctrl-C can be played to the whole demo.
        proc = subprocess.Popen([SCRIPT], env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: "running (accepts 5" in read(out_path), what="service running")
        wait_for(lambda: "node: listening" in read(out_path), what="node listening")
        url = f"http://127.0.0.1:{ports['DEMO_PORT']}/"

        def fetch():
            try:
                with urllib.request.urlopen(url, timeout=10) as r:
                    return r.read()
            except OSError:
                return None  # the web server may still be starting

        assert wait_for(fetch, what="page through the node") == b"Hello through Gavo Zum\n"
        line = wait_for(lambda: re.search(r"^node: client .*$", read(out_path), re.M),
                        what="decoded header line").group(0)
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    # The decoded line names what the configuration the demo ran says.
    config = json.loads((demo / "demo.json").read_text())
    ep = config["endpoints"][0]
    node = ep["paths"][0]
    assert node["inPort"] == ports["DEMO_NODE_PORT"] and ep["endpointPort"] == ports["DEMO_WEB_PORT"]
    expected = (f"node: client {config['clientId']} -> endpoint {ep['endpointIp']}:{ep['endpointPort']} "
                f"via node 1 in {node['inIp']}:{node['inPort']} out {node['outIp']} (header 24 bytes: ")
    assert line.startswith(expected), line

    # The ring log, read the way the README says.
    log_txt = demo / "log.txt"
    subprocess.run([LINUX_BIN, "/dumplog", str(demo), str(log_txt)], check=True, timeout=30)
    log = log_txt.read_text()
    assert (f"Endpoint: 127.0.0.1:{ports['DEMO_WEB_PORT']} Listen Address: "
            f"127.0.0.1:{ports['DEMO_PORT']} to 127.0.0.1:{ports['DEMO_NODE_PORT']}") in log
    assert "Shutting down" in log


def test_node_refuses_a_malformed_header(tmp_path):
    import socket
    import struct
    port = free_port()
    out_path = tmp_path / "node.txt"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(["/usr/bin/python3", "-u", os.path.join(ROOT, "examples", "demo_node.py"),
                                 "--port", str(port)], stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: "node: listening" in read(out_path), what="node listening")
        # Length 24 announces one node, the count byte says two.
        bad = struct.pack("<HBBI", 24, 2, 0, 1) + bytes(16)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(bad)
            s.shutdown(socket.SHUT_WR)
            assert s.recv(10) == b""
        assert wait_for(lambda: re.search(r"node: refused .*node count 2 does not match length 24",
                                          read(out_path)), what="refusal line")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
