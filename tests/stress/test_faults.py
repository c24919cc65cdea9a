"""Faults against the running Linux service, one table row each: what the
client sees, what the next hop sees, what the ring log says, and that the
service's descriptors come back to where they were. A second endpoint to a
plain echo hop proves after every row that the service still relays."""

import errno
import multiprocessing
import os
import re
import shutil
import socket
import struct
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

from helpers import RecordingHop, exchange, route_header
from stresslib import free_port, read_text, tcp_endpoint, wait_for, write_config

NAME = "faults"


class ScriptedHop:
    """A next hop on loopback whose every connection runs behave(conn, record).
    record collects what the connection received and how it ended: "eof",
    "reset", or the errno name of another failure."""

    def __init__(self, behave, backlog=64, accept=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.behave = behave
        self.records = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = None
        if accept:
            self.sock.settimeout(0.1)
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            rec = {"data": b"", "end": None}
            with self.lock:
                self.records.append(rec)
            threading.Thread(target=self._run, args=(conn, rec), daemon=True).start()

    def _run(self, conn, rec):
        conn.settimeout(15)
        try:
            self.behave(conn, rec)
        except OSError as e:
            rec["end"] = rec["end"] or ending(e)
        finally:
            conn.close()

    def close(self):
        self.stopping = True
        if self.thread:
            self.thread.join()
        self.sock.close()


def ending(e):
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, socket.timeout):
        return "timeout"
    return errno.errorcode.get(e.errno, str(e))


def read_all(conn, rec):
    """Reads until the peer ends; records the bytes and the ending."""
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                rec["end"] = "eof"
                return
            rec["data"] += chunk
    except OSError as e:
        rec["end"] = ending(e)


def client_read(s, limit=None):
    """Reads until the end or limit bytes: (data, "eof" | "reset" | errno name)."""
    data = b""
    try:
        while limit is None or len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                return data, "eof"
            data += chunk
        return data, "open"
    except OSError as e:
        return data, ending(e)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def hop_records(hop, n=1, timeout=10):
    wait_for(lambda: len(hop.records) >= n and all(r["end"] for r in hop.records[:n]),
             timeout=timeout, what="the next hop to see every connection end")
    return hop.records[:n]


# The rows. Each gives the next hop's behaviour, what the client does and sees
# (asserted inside), and a pattern that must appear in the ring log.
@dataclass
class Row:
    name: str
    hop: Optional[Callable]  # behaviour per connection; None: a refusing port
    client: Callable  # (relay port, hop, header) -> None
    log: Optional[str] = None  # a regular expression one log line must match
    xfail: Optional[str] = None
    hop_kw: dict = field(default_factory=dict)


def refused_client(port, hop, header):
    s = connect(port)
    s.sendall(b"hello")
    data, end = client_read(s)
    s.close()
    assert data == b"" and end in ("eof", "reset"), (data, end)


def burst_client(port, hop, header):
    # Connect and reset at once, many at a time: each ends only its own pair.
    socks = [connect(port) for _ in range(300)]
    for s in socks:
        reset(s)


def reset_mid_stream_client(port, hop, header):
    s = connect(port)
    s.sendall(b"x" * 65536)
    wait_for(lambda: hop.records and len(hop.records[0]["data"]) >= len(header) + 65536,
             timeout=10, what="the next hop to receive the bytes")
    reset(s)
    (rec,) = hop_records(hop)
    # The next hop must be able to tell a cut-off request from a complete one.
    assert rec["end"] == "reset", rec["end"]


def hop_resets_mid_answer(conn, rec):
    conn.recv(65536)
    conn.sendall(b"a" * 100)
    time.sleep(0.2)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    rec["end"] = "sent 100 and reset"


def hop_reset_client(port, hop, header):
    s = connect(port)
    s.sendall(b"question")
    data, end = client_read(s)
    s.close()
    assert data == b"a" * 100
    # A cut-off answer must not look complete.
    assert end == "reset", end


# Set by the back-pressure client once it is done: the hop holds its
# connection unread until then (at most 12 s), then lets it go.
PUSHING_DONE = threading.Event()


def never_reads(conn, rec):
    PUSHING_DONE.wait(12)
    rec["end"] = "held"


PUSH_LIMIT = 1 << 30


def back_pressure_client(port, hop, header, svc=None):
    PUSHING_DONE.clear()
    s = connect(port)
    s.setblocking(False)
    rss0 = svc.rss_kib()
    pushed, blocked_since, chunk = 0, None, b"p" * (1 << 20)
    deadline = time.monotonic() + 8
    peak = rss0
    # Tries to push 1 GiB; the sender must be held back long before that.
    while pushed < PUSH_LIMIT and time.monotonic() < deadline:
        try:
            pushed += s.send(chunk)
            blocked_since = None
        except BlockingIOError:
            blocked_since = blocked_since or time.monotonic()
            if time.monotonic() - blocked_since > 1.5:
                break
            time.sleep(0.01)
        peak = max(peak, svc.rss_kib())
    s.close()
    PUSHING_DONE.set()
    print(f"\nnever-reading hop: client pushed {pushed >> 20} MiB before it was held back; "
          f"relay resident {rss0} -> {peak} KiB")
    assert blocked_since is not None, f"pushed {pushed} bytes without being held back"
    assert pushed < 128 << 20
    assert peak - rss0 < 32 * 1024, (rss0, peak)


def never_accepted_client(port, hop, header):
    s = connect(port)
    s.sendall(b"anyone?")
    s.settimeout(1.5)
    data, end = client_read(s)
    assert (data, end) == (b"", "timeout")  # held open while the dial waits
    s.close()
    # The dial fails once the next hop's listener goes away; the pair goes with it.
    hop.sock.close()


def half_close_client(port, hop, header):
    assert exchange(port, b"hello") == b"echo:" + header + b"hello"


def echo_after_eof(conn, rec):
    read_all(conn, rec)
    conn.sendall(b"echo:" + rec["data"])


def client_resets_while_receiving(port, hop, header):
    s = connect(port)
    s.sendall(b"go")
    data, _ = client_read(s, limit=100000)
    reset(s)
    (rec,) = hop_records(hop, timeout=15)
    assert rec["end"] in ("reset", "EPIPE"), rec["end"]


def floods_answer(conn, rec):
    conn.recv(100)
    try:
        while True:
            conn.sendall(b"f" * 65536)
    except OSError as e:
        rec["end"] = ending(e)


def silent_client(port, hop, header):
    s = connect(port)
    wait_for(lambda: hop.records, what="the relay to dial the next hop")
    time.sleep(0.5)
    assert hop.records[0]["end"] is None  # the pair stays while nobody speaks
    s.close()
    (rec,) = hop_records(hop)
    assert rec == {"data": header, "end": "eof"}


SLOW_ANSWER = bytes(range(256)) * 16384  # 4 MiB


def slow_answer_after_eof(conn, rec):
    read_all(conn, rec)
    for i in range(0, len(SLOW_ANSWER), 1 << 18):
        conn.sendall(SLOW_ANSWER[i:i + (1 << 18)])
        time.sleep(0.02)


def half_close_keeps_reading_client(port, hop, header):
    s = connect(port)
    s.sendall(b"q")
    s.shutdown(socket.SHUT_WR)
    data, end = client_read(s)
    s.close()
    assert end == "eof" and data == SLOW_ANSWER, (len(data), end)
    assert hop_records(hop)[0]["data"] == header + b"q"


ROWS = [
    Row("next hop refusing", None, refused_client,
        log=r"Can't forward traffic to backend tcp/127\.0\.0\.1:{hop}: Connection refused$"),
    Row("burst of clients that connect and reset", echo_after_eof, burst_client),
    Row("client resets mid-stream", read_all, reset_mid_stream_client),
    Row("next hop resets mid-answer", hop_resets_mid_answer, hop_reset_client),
    Row("next hop accepts and never reads", never_reads, back_pressure_client),
    Row("next hop never accepts", None, never_accepted_client,
        log=r"Can't forward traffic to backend tcp/127\.0\.0\.1:{hop}: Connection refused$",
        hop_kw={"accept": False, "backlog": 0}),
    Row("client half-closes first", echo_after_eof, half_close_client),
    Row("client resets while receiving", floods_answer, client_resets_while_receiving),
    Row("client connects and sends nothing", read_all, silent_client),
    Row("client half-closes and keeps reading", slow_answer_after_eof,
        half_close_keeps_reading_client),
]


@pytest.mark.parametrize("row", [
    pytest.param(r, id=r.name, marks=[pytest.mark.xfail(strict=False, reason=r.xfail)] if r.xfail else [])
    for r in ROWS])
def test_relay_fault(row, tmp_path, services):
    hop, filler = None, None
    if row.hop is not None:
        hop = ScriptedHop(row.hop, **row.hop_kw)
    elif row.hop_kw.get("accept") is False:
        # A listener whose accept queue is full: handshakes to it go unanswered.
        hop = ScriptedHop(None, **row.hop_kw)
        filler = socket.create_connection(("127.0.0.1", hop.port))
    reserved = None
    if hop:
        hop_port = hop.port
    else:
        # Bound but not listening: refused, and no other process on the
        # machine can take the port meanwhile (a free port it could).
        reserved = socket.socket()
        reserved.bind(("127.0.0.1", 0))
        hop_port = reserved.getsockname()[1]
    echo = RecordingHop()
    port, echo_port = free_port(), free_port()
    nodes = [("127.0.0.1", hop_port, "10.0.0.9")]
    header = route_header(5, "127.0.0.1", hop_port, nodes)
    config = write_config(str(tmp_path), f"{NAME}.json", 5, [
        tcp_endpoint(port, hop_port, nodes=nodes),
        tcp_endpoint(echo_port, echo.port),
    ])
    try:
        svc = services(config, tmp_path).start()
        assert exchange(echo_port, b"warm") == b"echo:warm"
        base = svc.quiet_fds()

        if row.client is back_pressure_client:
            row.client(port, hop, header, svc=svc)
        else:
            row.client(port, hop, header)

        assert svc.settle(base, timeout=30) == base, "descriptors left behind"
        assert exchange(echo_port, b"still there") == b"echo:still there"
        assert svc.stop() == 0
    finally:
        echo.close()
        if hop:
            hop.close()
        if filler:
            filler.close()
        if reserved:
            reserved.close()
    # What the run logged between its start and its stop: exactly the row's
    # lines (one per client that met the fault), or nothing.
    lines = svc.dump()
    during = lines[lines.index(f"[ZUM] [{NAME}] Startup complete") + 1:
                   lines.index(f"[ZUM] [{NAME}] Shutting down")]
    if row.log:
        pattern = re.compile(rf"^\[ZUM\] \[{NAME}\] " + row.log.format(hop=hop_port))
        assert len(during) == 1 and pattern.search(during[0]), during
    else:
        assert during == [], during


def test_sigterm_resets_every_running_pair(tmp_path, services):
    """SIGTERM while pairs relay (both directions open, or one already ended):
    both peers of every pair see a reset, never the orderly end that would
    make a stream cut off by the stop look complete. A pair that has ended
    both ways keeps its orderly end."""
    release = threading.Event()

    def sends_then_reads(conn, rec):
        conn.sendall(b"d" * 100)
        read_all(conn, rec)
        if rec["end"] == "eof":
            release.wait(15)  # keeps its own side open: that direction still runs

    hop = ScriptedHop(sends_then_reads)
    port = free_port()
    config = write_config(str(tmp_path), f"{NAME}.json", 5, [tcp_endpoint(port, hop.port)])
    try:
        svc = services(config, tmp_path).start()
        clients = [connect(port) for _ in range(3)]
        for c in clients:
            c.sendall(b"u" * 100)
            assert client_read(c, 100) == (b"d" * 100, "open")
        # Pair 1's client has ended its side; the next hop has seen that end.
        clients[1].shutdown(socket.SHUT_WR)
        wait_for(lambda: len(hop.records) == 3
                 and [r["end"] for r in hop.records].count("eof") == 1
                 and all(len(r["data"]) == 100 for r in hop.records),
                 timeout=10, what="the next hop to read every client")
        assert svc.stop() == 0
        for i, c in enumerate(clients):
            c.settimeout(10)
            assert client_read(c) == (b"", "reset"), f"client {i}"
            c.close()
        ends = sorted(r["end"] for r in hop_records(hop, 3))
        # Pair 1's next hop had read its end; the others read the reset.
        assert ends == ["eof", "reset", "reset"], ends
    finally:
        release.set()
        hop.close()


def _write_until_failure(sock):
    """A client that writes as fast as it can (in a process of its own)."""
    chunk = b"b" * (4 << 20)
    try:
        while True:
            sock.sendall(chunk)
    except OSError:
        pass


def _read_until_end(sock, received, ends):
    """A next hop that reads as fast as it can (in a process of its own);
    counts into received and puts its ending on ends."""
    buf = bytearray(4 << 20)
    try:
        while True:
            n = sock.recv_into(buf)
            if not n:
                ends.put("eof")
                return
            with received.get_lock():
                received.value += n
    except OSError as e:
        ends.put(ending(e))


def test_sigterm_during_unpaced_bulk_resets_every_pair(tmp_path, services):
    """SIGTERM while three clients write as fast as they can to next hops that
    read as fast as they can: however busy the relay's threads, every next hop
    reads a reset, never an orderly end after a stream cut off by the stop.
    The peers are processes of their own, so that nothing paces them."""
    mp = multiprocessing.get_context("fork")
    # A stop that catches a pump at the wrong moment is what shows the fault:
    # a few services in a row.
    for run in range(4):
        hop = socket.socket()
        hop.bind(("127.0.0.1", 0))
        hop.listen(8)
        hop.settimeout(10)
        port = free_port()
        folder = tmp_path / str(run)
        folder.mkdir()
        config = write_config(str(folder), f"{NAME}.json", 5,
                              [tcp_endpoint(port, hop.getsockname()[1])])
        ends = mp.Queue()
        received = [mp.Value("q", 0) for _ in range(3)]
        peers, sockets = [], []
        try:
            svc = services(config, folder).start()
            for i in range(3):
                c = connect(port)
                c.settimeout(None)
                up, _ = hop.accept()
                up.settimeout(None)
                sockets += [c, up]
                peers.append(mp.Process(target=_write_until_failure, args=(c,), daemon=True))
                peers.append(mp.Process(target=_read_until_end, args=(up, received[i], ends),
                                        daemon=True))
            for p in peers:
                p.start()
            for s in sockets:
                s.close()  # the peers hold them now
            wait_for(lambda: all(r.value >= 256 << 20 for r in received), timeout=30,
                     what="three unpaced transfers")
            assert svc.stop() == 0
            got = sorted(ends.get(timeout=15) for _ in range(3))
            assert got == ["reset"] * 3, (run, got)
        finally:
            for p in peers:
                if p.is_alive():
                    p.kill()
                p.join(10)
            for s in sockets:
                s.close()
            hop.close()


# Start-up faults: the service must end with the documented exit codes and
# say why on standard error and, where it is open, in the ring log.
def port_taken(folder):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    config = write_config(folder, "taken.json", 1, [tcp_endpoint(port, 9)])
    return config, blocker


def log_is_a_folder(folder):
    os.mkdir(os.path.join(folder, "log.bin"))
    return write_config(folder, "nolog.json", 1, [tcp_endpoint(free_port(), 9)]), None


def folder_read_only(folder):
    config = write_config(folder, "readonly.json", 1, [tcp_endpoint(free_port(), 9)])
    os.chmod(config, 0o444)
    os.chmod(folder, 0o555)
    return config, None


START_ROWS = [
    # (name, setup, user, stderr patterns, last ring-log line pattern or None)
    ("listen port already taken", port_taken, None,
     [r"^GavoZum\$taken: start pending"],
     r"^\[ZUM\] \[taken\] Error: proxy start failed! .*[Aa]ddress already in use"),
    ("log.bin cannot open", log_is_a_folder, None,
     [r"^[\d/]+ [\d:]+ Unable to open log file: open .*/log\.bin: Is a directory$",
      r"^GavoZum\$nolog: stopped \(accepts 0, exit codes 1066/1\)$"], None),
    ("configuration folder read-only", folder_read_only, 65534,
     [r"^[\d/]+ [\d:]+ Unable to open log file: open .*/log\.bin: Permission denied$",
      r"^GavoZum\$readonly: stopped \(accepts 0, exit codes 1066/1\)$"],
     None),
]


@pytest.mark.parametrize("name,setup,user,stderr_patterns,log_pattern",
                         START_ROWS, ids=[r[0] for r in START_ROWS])
def test_start_fault(name, setup, user, stderr_patterns, log_pattern, services):
    if user is not None and os.getuid() != 0:
        pytest.skip("needs root to run the service as another user")
    # Outside pytest's own folder: another user must be able to reach it.
    folder = tempfile.mkdtemp(prefix="gavo-start-fault-")
    os.chmod(folder, 0o755)
    config, holder = setup(folder)
    try:
        svc = services(config, folder, user=user)
        svc.stderr_path = os.path.join(tempfile.mkdtemp(prefix="gavo-stderr-"), "stderr.txt")
        svc.start(wait=False)
        assert svc.proc.wait(timeout=30) == 1
        err = svc.stderr()
        for p in stderr_patterns:
            assert re.search(p, err, re.M), err
        if log_pattern:
            lines = svc.dump()
            assert re.search(log_pattern, lines[-1]), lines
            # The fatal line ends the process: no stop report, no "Shutting down".
            assert not [l for l in lines if "Shutting down" in l]
            assert "stop pending" not in err
        else:
            assert not os.path.isfile(os.path.join(folder, "log.bin"))
    finally:
        if holder:
            holder.close()
        os.chmod(folder, 0o755)
        shutil.rmtree(folder, ignore_errors=True)
