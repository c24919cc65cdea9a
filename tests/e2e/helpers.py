"""Shared pieces of the end-to-end suites: a recording next hop, free ports,
configuration files and bounded waits."""

import json
import os
import socket
import struct
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINUX_BIN = os.path.join(ROOT, "build", "linux", "gavozum")
WINDOWS_BIN = os.path.join(ROOT, "build", "windows", "gavozum.exe")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=30.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def ip_le(text):
    """An IPv4 address as the route header carries it: octets last first."""
    return bytes(reversed(socket.inet_aton(text)))


def route_header(client_id, endpoint_ip, endpoint_port, nodes):
    out = struct.pack("<HBBI", 14 + 10 * len(nodes), len(nodes), 0, client_id & 0xFFFFFFFF)
    out += ip_le(endpoint_ip) + struct.pack("<H", endpoint_port & 0xFFFF)
    for in_ip, in_port, out_ip in nodes:
        out += ip_le(in_ip) + struct.pack("<H", in_port) + ip_le(out_ip)
    return out


class RecordingHop:
    """A next hop on loopback: records what each connection sends until the
    relay passes the client's half-close on, then answers b"echo:" and all of
    it, and closes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        data = b""
        conn.settimeout(10)
        with conn:
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(b"echo:" + data)
            except OSError:
                pass
        with self.lock:
            self.received.append(data)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def write_config(folder, name, client_id, endpoints):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        json.dump({"clientId": client_id, "endpoints": endpoints}, f)
    return path


def exchange(port, payload, timeout=10):
    """Connects to the relay, sends payload, half-closes, and reads to the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk
