#!/usr/bin/python3
"""TLS next hops for the TLS client tests.

Usage: tls_server.py CERT_DIR CONTROL_PORT

Makes the test certificates with the openssl command line (once per CERT_DIR),
opens one loopback listener per kind of next hop, connects to the test's
control port on 127.0.0.1 and sends "NAME PORT" per listener, then "ready".
While it runs it reports events as "NAME EVENT" lines on that connection and
exits when the test closes it. It is a native program so that the same suite
can run under Wine, where the test starts it with CreateProcess.
"""

import os
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HOST_NAME = "next-hop.test"


def openssl(cwd, *args):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(cert_dir):
    if os.path.exists(os.path.join(cert_dir, "done")):
        return
    tmp = "%s.tmp-%d" % (cert_dir, os.getpid())
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    for key in ("ca1", "ca2", "inter", "leaf"):
        openssl(tmp, "genrsa", "-out", key + ".key", "2048")
    ca_ext = ["-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    for ca, cn in (("ca1", "Gavo Test Root 1"), ("ca2", "Gavo Test Root 2")):
        openssl(tmp, "req", "-x509", "-new", "-key", ca + ".key", "-subj", "/CN=" + cn,
                "-days", "3650", "-out", ca + ".pem", *ca_ext)
    with open(os.path.join(tmp, "inter.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE,pathlen:0\n"
                "keyUsage=critical,keyCertSign,cRLSign\n")
    openssl(tmp, "req", "-new", "-key", "inter.key", "-subj", "/CN=Gavo Test Intermediate",
            "-out", "inter.csr")
    openssl(tmp, "x509", "-req", "-in", "inter.csr", "-CA", "ca1.pem", "-CAkey", "ca1.key",
            "-set_serial", "100", "-days", "3650", "-extfile", "inter.ext", "-out", "inter.pem")

    def leaf(name, san, ca, serial, cn=None, usage="serverAuth"):
        with open(os.path.join(tmp, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=%s\n" % usage)
            if san:
                f.write("subjectAltName=%s\n" % san)
        openssl(tmp, "req", "-new", "-key", "leaf.key", "-subj", "/CN=" + (cn or name),
                "-out", name + ".csr")
        openssl(tmp, "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem",
                "-CAkey", ca + ".key", "-set_serial", str(serial), "-days", "825",
                "-extfile", name + ".ext", "-out", name + ".pem")

    leaf("ip", "IP:127.0.0.1,IP:::1", "ca1", 1)
    leaf("dns", "DNS:" + HOST_NAME, "ca1", 2)
    leaf("ip2", "IP:127.0.0.2", "ca1", 3)
    leaf("byca2", "IP:127.0.0.1", "ca2", 4)
    leaf("leafi", "IP:127.0.0.1", "inter", 5)
    # An address only in the subject's common name, as if it were a host name.
    leaf("cnip", None, "ca1", 6, cn="127.0.0.1")
    # Names the next hop, but its key is granted for client authentication only.
    leaf("clientauth", "IP:127.0.0.1", "ca1", 7, usage="clientAuth")
    openssl(tmp, "req", "-x509", "-new", "-key", "leaf.key", "-subj", "/CN=self",
            "-days", "825", "-addext", "subjectAltName=IP:127.0.0.1", "-out", "self.pem")
    # A certificate whose validity ended long ago needs "openssl ca" for dates.
    with open(os.path.join(tmp, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\n"
                "serial=serial\npolicy=p\ndefault_md=sha256\nunique_subject=no\n"
                "[p]\ncommonName=supplied\n")
    open(os.path.join(tmp, "index.txt"), "w").close()
    with open(os.path.join(tmp, "serial"), "w") as f:
        f.write("1000\n")
    openssl(tmp, "ca", "-batch", "-config", "ca.cnf", "-cert", "ca1.pem", "-keyfile", "ca1.key",
            "-in", "ip.csr", "-out", "expired.pem", "-startdate", "20200101000000Z",
            "-enddate", "20200201000000Z", "-extfile", "ip.ext", "-notext")

    def cat(out, *names):
        with open(os.path.join(tmp, out), "wb") as f:
            for n in names:
                with open(os.path.join(tmp, n), "rb") as g:
                    f.write(g.read())

    cat("bundle.pem", "ca1.pem", "ca2.pem")
    # The leaf signed by the intermediate, followed by the intermediate.
    cat("leafi-chain.pem", "leafi.pem", "inter.pem")
    with open(os.path.join(tmp, "done"), "w") as f:
        f.write("ok\n")
    try:
        os.rename(tmp, cert_dir)
    except OSError:
        shutil.rmtree(tmp, ignore_errors=True)  # another test made them first


def make_soon(cert_dir):
    """A leaf good for ten more days from now, made afresh each run (the
    certificate folder outlives runs): a next hop about to expire."""
    tmp = tempfile.mkdtemp(prefix="gavo-soon-")
    with open(os.path.join(tmp, "soon.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:%s\n" % HOST_NAME)
    openssl(tmp, "req", "-new", "-key", os.path.join(cert_dir, "leaf.key"), "-subj", "/CN=soon",
            "-out", "soon.csr")
    openssl(tmp, "x509", "-req", "-in", "soon.csr", "-CA", os.path.join(cert_dir, "ca1.pem"),
            "-CAkey", os.path.join(cert_dir, "ca1.key"), "-set_serial", "8", "-days", "10",
            "-extfile", "soon.ext", "-out", "soon.pem")
    return tmp


class Control:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.lock = threading.Lock()

    def send(self, line):
        with self.lock:
            try:
                self.sock.sendall((line + "\n").encode())
            except OSError:
                pass


sni_seen = threading.local()


def tls_context(cert_dir, chain, max12=False, group=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(cert_dir, chain), os.path.join(cert_dir, "leaf.key"))
    if max12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if group:
        # The only group this next hop accepts, in TLS 1.3 too: a client whose
        # first key share is another one gets a HelloRetryRequest.
        ctx.set_ecdh_curve(group)

    def on_sni(sock, name, context):
        sni_seen.name = name
    ctx.sni_callback = on_sni
    return ctx


def echo(name, conn, control):
    """Echoes until the client's close-notify, then says so and closes."""
    try:
        while True:
            data = conn.recv(256 * 1024)
            if not data:
                conn.sendall(b"[close-notify]")
                control.send(name + " close-notify")
                try:
                    conn.unwrap()
                except (OSError, ssl.SSLError):
                    pass
                return
            conn.sendall(data)
    except ssl.SSLEOFError:
        control.send(name + " ragged-eof")
    except (OSError, ssl.SSLError) as e:
        control.send(name + " error " + type(e).__name__)


BULK_BYTES = 24 << 20


def bulk_chunk(k):
    """Chunk k (64 KiB) of the download pattern: byte i is (i % 251) ^ (i >> 16 & 0xff)."""
    start = (k * 65536) % 251
    base = bytes(i % 251 for i in range(start, start + 65536))
    return base.translate(bytes(j ^ (k & 0xff) for j in range(256)))


def bulk(name, conn, control):
    """Sends BULK_BYTES of the pattern while reading the upload slowly; after
    the upload's close-notify and the last byte of the pattern, sends
    "LENGTH CRC32" of what arrived and closes with close-notify."""
    conn.setblocking(False)
    received, crc, ended = 0, 0, False
    k, pending = 0, b""
    try:
        while not ended or pending or k * 65536 < BULK_BYTES:
            if not pending and k * 65536 < BULK_BYTES:
                pending = bulk_chunk(k)
                k += 1
            want_read = not ended and conn.pending() == 0
            r, w, _ = select.select([conn] if want_read else [], [conn] if pending else [], [], 30)
            if not ended and (r or conn.pending()):
                try:
                    data = conn.recv(16384)
                    if data:
                        received += len(data)
                        crc = zlib.crc32(data, crc)
                        time.sleep(0.0005)  # a slow reader
                    else:
                        ended = True
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
            if pending and w:
                try:
                    n = conn.send(pending)
                    pending = pending[n:]
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
            if not r and not w and not conn.pending():
                control.send(name + " stuck")
                return
        conn.setblocking(True)
        conn.sendall(b"%d %08x" % (received, crc))
        conn.unwrap()
        control.send(name + " done")
    except (OSError, ssl.SSLError) as e:
        control.send("%s error %s" % (name, type(e).__name__))


BULK_FIN_BYTES = 8 << 20


def serve_cut_record(name, ctx, raw, control):
    """100 bytes in one record, then half of a second record and the TCP end
    without close-notify: an answer cut inside a record. The TLS layer runs
    on memory buffers so that the record can be cut."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(incoming, outgoing, server_side=True)
    with raw:
        try:
            while True:
                try:
                    conn.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    data = raw.recv(65536)
                    if not data:
                        return
                    incoming.write(data)
            conn.write(b"r" * 100)
            raw.sendall(outgoing.read())
            conn.write(b"r" * 100)
            record = outgoing.read()
            raw.sendall(record[:len(record) // 2])
            raw.shutdown(socket.SHUT_RDWR)
            control.send(name + " cut")
        except (OSError, ssl.SSLError) as e:
            control.send("%s error %s" % (name, type(e).__name__))


def serve_tls(name, mode, ctx, raw, control):
    sni_seen.name = None
    if mode == "slow-sink":
        # The handshake starts late: past the relay's first look at a client
        # that has used up its early-data allowance, well within its grace.
        time.sleep(0.8)
        mode = "sink"
    try:
        conn = ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
    except (OSError, ssl.SSLError) as e:
        control.send("%s handshake-failed %s" % (name, getattr(e, "reason", None) or type(e).__name__))
        raw.close()
        return
    control.send(name + " handshake-ok")
    with conn:
        if mode == "info":
            conn.sendall(("%s %s\n" % (conn.version(), sni_seen.name or "-")).encode())
            echo(name, conn, control)
        elif mode == "session":
            # Whether the client resumed a session this listener's context
            # handed out before (a ticket or a session ID), then an echo.
            conn.sendall(b"resumed\n" if conn.session_reused else b"full\n")
            echo(name, conn, control)
        elif mode == "sink":
            # Counts what arrives until close-notify, then reports the count.
            total = 0
            buf = bytearray(256 * 1024)
            try:
                while True:
                    n = conn.recv_into(buf)
                    if not n:
                        break
                    total += n
                conn.sendall(b"%d" % total)
                conn.unwrap()
            except (OSError, ssl.SSLError):
                pass
        elif mode in ("reset-after", "fin-after"):
            # 100 bytes, then the TCP connection ends without close-notify:
            # with a reset, or with an orderly TCP end.
            conn.sendall(b"r" * 100)
            if mode == "reset-after":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                socket.socket.shutdown(conn, socket.SHUT_RDWR)
            control.send(name + " cut")
        elif mode == "bulk":
            bulk(name, conn, control)
        elif mode == "bulk-fin":
            # As simple HTTPS servers end an answer: the pattern, then the TCP
            # end without close-notify.
            for k in range(BULK_FIN_BYTES // 65536):
                conn.sendall(bulk_chunk(k))
            socket.socket.shutdown(conn, socket.SHUT_RDWR)
            control.send(name + " cut")
        elif mode == "count":
            # Reports how many bytes came before the client's end.
            total = 0
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    total += len(data)
            except (OSError, ssl.SSLError):
                pass
            control.send("%s got %d" % (name, total))
        elif mode == "close":
            # Says goodbye with close-notify first, then waits for the client
            # side to end the TCP connection.
            conn.sendall(b"bye")
            try:
                plain = conn.unwrap()
                control.send(name + " got-close-notify")
            except (OSError, ssl.SSLError):
                control.send(name + " no-close-notify")
                return
            while plain.recv(4096):
                pass
            control.send(name + " tcp-closed")
        else:
            echo(name, conn, control)


GROUP_NAMES = {0x1d: "x25519", 0x1e: "x448", 0x17: "secp256r1", 0x18: "secp384r1",
               0x19: "secp521r1"}


def read_client_hello(raw, first):
    """The whole first handshake record, or None when the connection ends first."""
    data = first
    while len(data) < 5 or len(data) < 5 + struct.unpack(">H", data[3:5])[0]:
        more = raw.recv(65536)
        if not more:
            return None
        data += more
    return data[5:5 + struct.unpack(">H", data[3:5])[0]]


def hello_groups(body):
    """"groups G,... share G,..." from a ClientHello: the supported groups in
    the client's order and the groups of the key shares it sent."""
    def names(ids):
        return ",".join(GROUP_NAMES.get(g, "0x%04x" % g) for g in ids) or "-"
    pos = 4 + 2 + 32  # handshake header, version, random
    pos += 1 + body[pos]  # session id
    pos += 2 + struct.unpack(">H", body[pos:pos + 2])[0]  # cipher suites
    pos += 1 + body[pos]  # compression methods
    end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    groups, shares = [], []
    while pos + 4 <= end:
        kind, size = struct.unpack(">HH", body[pos:pos + 4])
        ext = body[pos + 4:pos + 4 + size]
        if kind == 10:
            groups = [struct.unpack(">H", ext[i:i + 2])[0] for i in range(2, len(ext), 2)]
        elif kind == 51:
            i = 2
            while i + 4 <= len(ext):
                group, key_size = struct.unpack(">HH", ext[i:i + 4])
                shares.append(group)
                i += 4 + key_size
        pos += 4 + size
    return "groups %s share %s" % (names(groups), names(shares))


def serve_raw(name, mode, raw, control):
    with raw:
        try:
            hello = raw.recv(4096)
            if mode == "hello":
                # Reports what the client offers, then ends the connection.
                body = read_client_hello(raw, hello)
                if body is not None:
                    control.send("%s %s" % (name, hello_groups(body)))
            elif mode == "plain":
                raw.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
            elif mode == "reset":
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            elif mode == "stall":
                # A handshake record header that promises more than follows.
                raw.sendall(b"\x16\x03\x03\x01\x00" + b"\x02" * 16)
                control.send(name + " stalled")
                while raw.recv(4096):
                    pass
                control.send(name + " client-gone")
            elif mode == "closeafterhello":
                pass
            del hello
        except OSError:
            pass


def main():
    cert_dir, control_port = sys.argv[1], int(sys.argv[2])
    make_certs(cert_dir)
    soon_dir = make_soon(cert_dir)
    contexts = {}

    def ctx(chain, max12=False, group=None):
        key = (chain, max12, group)
        if key not in contexts:
            contexts[key] = tls_context(cert_dir, chain, max12, group)
        return contexts[key]

    # Next hops that accept one key-share group only.
    only_group = {"ip-p384": "secp384r1", "ip12-p384": "secp384r1",
                  "ip-p256": "prime256v1", "ip12-p256": "prime256v1"}

    # name: (mode, certificate chain or None for a raw listener, TLS 1.2 at most);
    # names starting with "v6-" listen on ::1, the others on 127.0.0.1.
    listeners = {
        "v6-ip": ("echo", "ip.pem", False),
        "v6-ip2": ("echo", "ip2.pem", False),
        "ip": ("echo", "ip.pem", False),
        "ip12": ("echo", "ip.pem", True),
        "ip-p384": ("echo", "ip.pem", False),
        "ip12-p384": ("echo", "ip.pem", True),
        "ip-p256": ("echo", "ip.pem", False),
        "ip12-p256": ("echo", "ip.pem", True),
        "ip-info": ("info", "ip.pem", False),
        "ip12-info": ("info", "ip.pem", True),
        "ip-close": ("close", "ip.pem", False),
        "ip12-close": ("close", "ip.pem", True),
        "dns-info": ("info", "dns.pem", False),
        "ip-session": ("session", "ip.pem", False),
        "ip12-session": ("session", "ip.pem", True),
        "sink": ("sink", "ip.pem", False),
        "slow-sink": ("slow-sink", "ip.pem", False),
        "bulk": ("bulk", "ip.pem", False),
        "reset-after": ("reset-after", "ip.pem", False),
        "fin-after": ("fin-after", "ip.pem", False),
        "cut-record": ("cut-record", "ip.pem", False),
        "bulk-fin": ("bulk-fin", "ip.pem", False),
        "cnip": ("echo", "cnip.pem", False),
        "clientauth": ("echo", "clientauth.pem", False),
        "dns": ("echo", "dns.pem", False),
        "ip2": ("echo", "ip2.pem", False),
        "ca2": ("echo", "byca2.pem", False),
        "self": ("echo", "self.pem", False),
        "expired": ("echo", "expired.pem", False),
        "soon": ("echo", os.path.join(soon_dir, "soon.pem"), False),
        "count": ("count", "ip.pem", False),
        "chain": ("echo", "leafi-chain.pem", False),
        "nochain": ("echo", "leafi.pem", False),
        "plain": ("plain", None, False),
        "reset": ("reset", None, False),
        "stall": ("stall", None, False),
        "hello": ("hello", None, False),
    }
    # A next hop that never answers a connect: its listener's queue is full
    # (backlog 0, one connection that nobody accepts), and Linux drops the
    # SYNs that come then, as a firewall that drops them would.
    blackhole = socket.socket()
    blackhole.bind(("127.0.0.1", 0))
    blackhole.listen(0)
    filler = socket.create_connection(blackhole.getsockname())
    socks = {}
    for name, (mode, chain, max12) in listeners.items():
        if name.startswith("v6-"):
            s = socket.socket(socket.AF_INET6)
            s.bind(("::1", 0))
        else:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
        s.listen(64)
        socks[name] = s
    control = Control(control_port)
    for name, s in socks.items():
        control.send("%s %d" % (name, s.getsockname()[1]))
    control.send("blackhole %d" % blackhole.getsockname()[1])
    control.send("ready")

    def accept_loop(name, s):
        mode, chain, max12 = listeners[name]
        while True:
            try:
                raw, _ = s.accept()
            except OSError:
                return
            if mode == "cut-record":
                target = serve_cut_record
                args = (name, ctx(chain, max12), raw, control)
            elif chain:
                target = serve_tls
                args = (name, mode, ctx(chain, max12, only_group.get(name)), raw, control)
            else:
                target = serve_raw
                args = (name, mode, raw, control)
            threading.Thread(target=target, args=args, daemon=True).start()

    for name, s in socks.items():
        threading.Thread(target=accept_loop, args=(name, s), daemon=True).start()
    # Ends with the test: its control connection closes (or stays silent
    # for ten minutes, whichever comes first).
    control.sock.settimeout(600)
    try:
        while control.sock.recv(4096):
            pass
    except OSError:
        pass
    shutil.rmtree(soon_dir, ignore_errors=True)
    os._exit(0)


if __name__ == "__main__":
    main()
