"""gavozum-check on both builds: a sound file, a file the service would not
start, a port in use and a file that cannot be loaded; exit codes 0 and 1,
no log.bin written. The Windows build is a console program run under Wine."""

import concurrent.futures
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

import wine
from helpers import LINUX_BIN, ROOT, free_port, wait_for, write_config

LINUX_CHECK = os.path.join(ROOT, "build", "linux", "gavozum-check")
WINDOWS_CHECK = os.path.join(ROOT, "build", "windows", "gavozum-check.exe")


def run_linux(path, *flags):
    proc = subprocess.run([LINUX_CHECK, *flags, path], capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode() + proc.stderr.decode()


def run_windows(path, *flags):
    # Wine passes the low 8 bits of an exit code, enough for 0 and 1.
    return wine.run(WINDOWS_CHECK, *flags, wine.winpath(path))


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


def endpoint(kind, port, ip="127.0.0.1", nodes=1, **extra):
    e = {"endpointNum": 1, "type": kind, "localIp": ip, "localPort": port,
         "endpointIp": "10.0.0.1", "endpointPort": 443,
         "paths": [{"inIp": "192.168.1.2", "inPort": 8000, "outIp": "172.16.0.3"}] * nodes}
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


# ---------------------------------------------------------------------------
# The check against the service. Every configuration below is given to
# gavozum-check and to the Linux service (/zumservice in the foreground); both
# must give the same verdict and, where the service fails, the check must have
# predicted the service's fatal line word for word. The one difference allowed
# is the documented one: an address another program holds right now is a
# warning for the check and a failure for the service.

STATUS_LINE = re.compile(r"^GavoZum\$\S*: (start pending|running|stop pending|stopped) \(")
STOPPED_BOX = re.compile(r"^service GavoZum\$\S* stopped with exit codes ")
LOG_TIME = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? ")
RING_PREFIX = re.compile(r"^\[ZUM\] (\[[^\]]*\] )?")
RING_BYTES = 1064968
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


@pytest.fixture(scope="module")
def next_hops(tmp_path_factory):
    """The TLS suite's next hops (tests/tls/tls_server.py): their ports by
    name, and the folder of their certificates."""
    certs = str(tmp_path_factory.mktemp("hops") / "certs")
    control = socket.socket()
    control.bind(("127.0.0.1", 0))
    control.listen(1)
    control.settimeout(120)
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "tls", "tls_server.py"),
                             certs, str(control.getsockname()[1])])
    conn, _ = control.accept()
    ports = {}
    with conn.makefile("r") as lines:
        for line in lines:
            if line.strip() == "ready":
                break
            name, port = line.split()
            ports[name] = int(port)
        yield ports, certs
    conn.close()
    control.close()
    proc.wait(timeout=30)


def hop(kind, port, **extra):
    e = {"endpointNum": 1, "type": kind, "localIp": "127.0.0.1", "localPort": free_port(),
         "endpointIp": "127.0.0.1", "endpointPort": port, "paths": []}
    e.update(extra)
    return e


def test_connect_reports_each_next_hop(check, next_hops, tmp_path):
    ports, certs = next_hops
    # The roots as the service finds them: relative to the file's folder.
    shutil.copy(os.path.join(certs, "ca1.pem"), tmp_path / "roots.pem")
    good = write_config(str(tmp_path), "good.json", 7, [
        hop("tcp", ports["plain"]),
        hop("tcps", ports["ip"], tlsRootCaFile="roots.pem"),
        hop("tcps", ports["soon"], tlsRootCaFile="roots.pem", tlsServerName="next-hop.test"),
        hop("udp", free_port(socket.SOCK_DGRAM))])
    rc, out = check(good, "--connect")
    out = out.replace("\r\n", "\n")  # the Windows console's line ends
    assert rc == 0, out
    assert re.search(r"next hop now: reachable, connected in \d+\.\d ms\n", out), out
    assert out.count("next hop now: reachable, connected and TLS handshake done in ") == 2, out
    assert "certificate subject: CN=ip\n" in out
    assert "certificate issuer: CN=Gavo Test Root 1\n" in out
    assert "certificate names: DNS none; IP 127.0.0.1, ::1\n" in out
    assert "certificate names: DNS next-hop.test; IP 127.0.0.1\n" in out
    assert re.search(r"certificate valid: \d{4}-\d\d-\d\d \d\d:\d\d UTC to .* \((9|10) day\(s\) left\)",
                     out), out
    assert re.search(r"warning: the certificate expires in (9|10) day\(s\)", out), out
    # Wine names no hash of some suites ("..._GCM_<unknown>").
    assert re.search(r"tls session: TLSv1\.[23], TLS_\S+\n", out), out
    assert "next hop now: not checkable (UDP" in out
    assert "next hops: all 3 dialled answer" in out
    # Without --connect nothing is dialled.
    rc, out = check(good)
    assert rc == 0 and "next hop now" not in out, out

    bad = write_config(str(tmp_path), "bad.json", 7, [
        hop("tcp", free_port()),
        hop("tcps", ports["expired"], tlsRootCaFile="roots.pem"),
        hop("tcp", ports["blackhole"])])
    rc, out = check(bad, "--connect")
    assert rc == 1, out
    assert "result: the service would start 3 relay(s)" in out
    assert "FAILS: tls: failed to verify certificate: certificate has expired" in out, out
    assert "FAILS: no answer within 5000 ms" in out, out
    assert "next hops: 3 of 3 dialled FAIL" in out, out


def check_verdict(config, prefix):
    proc = subprocess.run(prefix + [LINUX_CHECK, config], capture_output=True, timeout=60)
    out, err = proc.stdout.decode(), proc.stderr.decode()
    if proc.returncode == 0:
        return "starts", None, out
    assert proc.returncode == 1, (proc.returncode, out, err)
    if err.strip():
        return "fails", err.strip(), out
    m = re.search(r'it would log "(.*)" and (exit with status 1|stop)$', out, re.M)
    assert m, out
    return "fails", m.group(1), out


def service_fatal_line(folder, stderr_text, scratch):
    """The line the failed service ended on: from its ring log when it opened
    one, else from standard error (the log file's error, or the error of a
    path it refused before it started)."""
    log = os.path.join(folder, "log.bin")
    if os.path.isfile(log) and os.path.getsize(log) == RING_BYTES:
        out = os.path.join(scratch, "dump.txt")
        subprocess.run([LINUX_BIN, "/dumplog", folder, out], check=True, timeout=30,
                       capture_output=True)
        with open(out) as f:
            for line in f.read().splitlines():
                text = RING_PREFIX.sub("", line.split(": ", 1)[1]).strip()
                if text.startswith(("Error: proxy start failed! ", "Unable to ")):
                    return text
    for line in stderr_text.splitlines():
        if STATUS_LINE.match(line) or STOPPED_BOX.match(line) or not line.strip():
            continue
        return LOG_TIME.sub("", line).strip()
    return None


def service_verdict(config, prefix, scratch):
    err_path = os.path.join(scratch, "service-stderr.txt")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(prefix + [LINUX_BIN, "/zumservice", config],
                                stdout=subprocess.DEVNULL, stderr=err)

    def read_err():
        with open(err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    try:
        # Stopped as soon as it reports running; a failure ends it by itself.
        wait_for(lambda: proc.poll() is not None or "running (accepts 5" in read_err(),
                 what="the service to run or to end")
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=30) == 0, read_err()
            return "starts", None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, (proc.returncode, read_err())
    return "fails", service_fatal_line(os.path.dirname(config) or ".", read_err(), scratch)


class Row:
    """One configuration: build(folder) writes it and gives (config path,
    sockets to hold while both programs run); expect is "starts", "fails",
    "same" (either, as long as both agree) or "outside" (an address another
    program holds now); run_as is "self" (this account), "nobody" (uid 65534),
    "nobody-readonly" (and the folder not writable for it), "nofile" (16
    descriptors), "nofile=N" (N descriptors) or "nofile-soft" (16, raisable
    to 4096)."""

    def __init__(self, name, build, expect, run_as="self"):
        self.name, self.build, self.expect, self.run_as = name, build, expect, run_as


def config_of(*endpoints):
    def build(folder):
        return write_config(folder, "site.json", 7, list(endpoints)), []
    return build


def file_of(name, text):
    def build(folder):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path, []
    return build


def with_files(build, **files):
    """build, after writing files into the folder: name -> text, or a
    callable that makes the entry at that path."""
    def wrapped(folder):
        for name, what in files.items():
            path = os.path.join(folder, name.replace("_", "."))
            if callable(what):
                what(path)
            else:
                with open(path, "w") as f:
                    f.write(what)
        return build(folder)
    return wrapped


def held_by_outside(kind, endpoints_for):
    """A socket of another program on 127.0.0.1 held while both programs run;
    endpoints_for(port) gives the endpoints."""
    def build(folder):
        holder = socket.socket(socket.AF_INET, kind)
        holder.bind(("127.0.0.1", 0))
        if kind == socket.SOCK_STREAM:
            holder.listen()
        path = write_config(folder, "site.json", 7, endpoints_for(holder.getsockname()[1]))
        return path, [holder]
    return build


def same_port(*parts):
    """Endpoints sharing one fresh port: parts are (kind, ip, extra)."""
    def build(folder):
        port = free_port()
        return write_config(folder, "site.json", 7,
                            [endpoint(kind, port, ip, **extra) for kind, ip, extra in parts]), []
    return build


def spread(count):
    """count TCP endpoints on port 0 of distinct loopback addresses (one
    address would leave one endpoint after duplicate removal)."""
    return config_of(*[endpoint("tcp", 0, f"127.0.0.{i}") for i in range(1, count + 1)])


def network_setting(name, default):
    try:
        with open(os.path.join("/proc/sys/net", name)) as f:
            return int(f.read())
    except (OSError, ValueError):
        return default


def parity_rows():
    e = endpoint
    # Where the machine lets anyone bind these, both start; they must agree.
    foreign = "fails" if network_setting("ipv4/ip_nonlocal_bind", 0) == 0 else "same"
    low_port = "fails" if network_setting("ipv4/ip_unprivileged_port_start", 1024) > 1000 \
        else "same"
    tcp = config_of(e("tcp", 0))
    rows = [
        Row("sound file", lambda d: (write_config(d, "site.json", 7, [
            e("tcp", free_port()), e("udp", free_port(socket.SOCK_DGRAM), nodes=0),
            e("tcps", free_port(), tlsServerName="relay.example")]), []), "starts"),
        Row("no endpoints", config_of(), "starts"),
        Row("unknown type", config_of(e("tcp", 0), e("TCP", 0)), "starts"),
        Row("duplicate", same_port(("tcp", "127.0.0.1", {}), ("tcp", "127.0.0.1", {"nodes": 0})),
            "starts"),
        Row("duplicate with a bad header", same_port(
            ("udp", "127.0.0.1", {}), ("udp", "127.0.0.1", {"endpointIp": "x"})), "starts"),
        Row("endpoint address not IPv4", config_of(e("tcp", 0, endpointIp="::1")), "fails"),
        Row("unknown type still needs a header", config_of(
            e("tls", 0, paths=[{"inIp": "h", "inPort": 1, "outIp": "1.2.3.4"}])), "fails"),
        Row("nineteen nodes", config_of(e("tcp", 0, nodes=19)), "fails"),
        Row("CA file missing", config_of(e("tcps", 0, tlsRootCaFile="missing.pem")), "fails"),
        Row("CA file empty", with_files(config_of(e("tcps", 0, tlsRootCaFile="empty.pem")),
                                        empty_pem=""), "fails"),
        Row("tcp and tcps on one port", same_port(("tcp", "127.0.0.1", {}),
                                                  ("tcps", "127.0.0.1", {})), "fails"),
        Row("CA file missing on a port taken by an earlier endpoint", same_port(
            ("tcp", "127.0.0.1", {}), ("tcps", "127.0.0.1", {"tlsRootCaFile": "missing.pem"})),
            "fails"),
        Row("address not on this machine", config_of(e("tcp", 0, "10.255.255.1")), foreign),
        Row("link-local address not on the interface", config_of(e("udp", 0, "fe80::1%lo")),
            "fails"),
        Row("same port, other loopback address", same_port(
            ("tcp", "127.0.0.1", {}), ("tcp", "127.0.0.2", {})), "starts"),
        Row("file that would not start", with_files(config_of(
            e("TCP", 0), e("tcp", 0, endpointIp="example.org"),
            e("tcps", 0, tlsRootCaFile="empty.pem"), e("tcp", 0, endpointIp="10.0.0.2")),
            empty_pem=""), "fails"),
        Row("tcp port held by another program",
            held_by_outside(socket.SOCK_STREAM, lambda p: [e("tcp", p)]), "outside"),
        Row("udp port held by another program",
            held_by_outside(socket.SOCK_DGRAM, lambda p: [e("udp", p)]), "outside"),
        Row("held 127.0.0.1:P, endpoints on 127.0.0.2:P and 127.0.0.1:P",
            held_by_outside(socket.SOCK_STREAM,
                            lambda p: [e("tcp", p, "127.0.0.2"), e("tcp", p)]), "outside"),
        # Whether the other program lets go or not, the second endpoint on its
        # address cannot start: the first one (or the other program) holds it.
        Row("held 127.0.0.1:P, two endpoints on it",
            held_by_outside(socket.SOCK_STREAM, lambda p: [e("tcp", p), e("tcps", p)]),
            "fails"),
        Row("log.bin present, not a ring log", with_files(tcp, log_bin="some text"), "starts"),
        Row("log.bin is a folder", with_files(tcp, log_bin=os.mkdir), "fails"),
        Row("log.bin is a FIFO", with_files(tcp, log_bin=os.mkfifo), "fails"),
        Row("log.bin links to /dev/null",
            with_files(tcp, log_bin=lambda p: os.symlink("/dev/null", p)), "fails"),
        Row("log.bin is a second name of another file",
            with_files(tcp, other_bin="kept", log_bin=lambda p: os.link(p[:-7] + "other.bin", p)),
            "fails"),
        Row("log.bin links into a missing folder",
            with_files(tcp, log_bin=lambda p: os.symlink("gone/log.bin", p)), "fails"),
        Row("missing file", lambda d: (os.path.join(d, "gone.json"), []), "fails"),
        Row("missing folder", lambda d: (os.path.join(d, "gone", "site.json"), []), "fails"),
        Row("malformed JSON", file_of("bad.json", '{"clientId": 1,'), "fails"),
        Row("unloadable file", file_of("bad.json", '{"clientId": '), "fails"),
        Row("port as text", file_of("text.json", '{"endpoints": [{"localPort": "80"}]}'),
            "fails"),
        Row("wrong ending", file_of("site.txt", "{}"), "fails"),
        Row("reserved name", file_of("con.json", "{}"), "fails"),
        Row("more endpoints than descriptors", spread(24), "fails", run_as="nofile"),
        # A soft limit below the hard one is raised by both.
        Row("soft descriptor limit below the endpoints", spread(24), "starts",
            run_as="nofile-soft"),
        Row("port below 1024 without the right", config_of(e("tcp", 1000)), low_port,
            run_as="nobody"),
        Row("folder not writable for the account", tcp, "fails", run_as="nobody-readonly"),
        Row("log.bin not writable for the account", with_files(tcp, log_bin="x"), "fails",
            run_as="nobody"),
    ]
    # Every count of endpoints from one to past the first whose listeners
    # exceed 16 descriptors: besides them the service holds its standard
    # streams, the log and status files with their mappings, and its relay
    # threads' event loops (one thread under so low a limit, whatever the
    # machine's CPUs). The count just below leaves none for dropping
    # privileges. Whatever each count gives, the two must agree on it.
    for count in range(1, 9):
        rows.append(Row(f"{count} endpoints within 16 descriptors", spread(count), "same",
                        run_as="nofile"))
    # Forty endpoints around the limits where they first fit: the relay
    # threads that a limit allows grow with it (one per CPU, holding up to a
    # quarter of what the limit leaves), and the status file and its mapping
    # count as well. On
    # every machine from one CPU up, the limits where the service first
    # starts lie in this window.
    for limit in range(50, 67):
        rows.append(Row(f"40 endpoints within {limit} descriptors", spread(40), "same",
                        run_as=f"nofile={limit}"))
    return rows


def run_row(row, base):
    scratch = tempfile.mkdtemp(dir=base)
    folder = tempfile.mkdtemp(dir=base)
    prefix = []
    if row.run_as.startswith("nobody"):
        # The account needs to read the file; it may write the folder unless
        # the row says otherwise.
        os.chmod(folder, 0o755 if row.run_as == "nobody-readonly" else 0o777)
        prefix = NOBODY
    elif row.run_as == "nofile":
        prefix = ["prlimit", "--nofile=16:16", "--"]
    elif row.run_as.startswith("nofile="):
        limit = row.run_as.split("=", 1)[1]
        prefix = ["prlimit", f"--nofile={limit}:{limit}", "--"]
    elif row.run_as == "nofile-soft":
        prefix = ["prlimit", "--nofile=16:4096", "--"]
    config, held = row.build(folder)
    try:
        for path in [config] + [os.path.join(folder, n) for n in os.listdir(folder)]:
            if os.path.isfile(path) and not os.path.islink(path):
                os.chmod(path, 0o644)
        check = check_verdict(config, prefix)
        service = service_verdict(config, prefix, scratch)
    finally:
        for s in held:
            s.close()
    return check, service


@pytest.mark.parametrize("accounts", ["this account", "an unprivileged account"])
def test_check_agrees_with_the_service(accounts):
    if not (os.path.exists(LINUX_CHECK) and os.path.exists(LINUX_BIN)):
        pytest.skip("the Linux build is not there")
    unprivileged = accounts == "an unprivileged account"
    if unprivileged and (os.geteuid() != 0 or shutil.which("setpriv") is None):
        pytest.skip("running both programs as another account needs root and setpriv")
    rows = [r for r in parity_rows() if r.run_as.startswith("nobody") == unprivileged]
    # Readable by the unprivileged account, and removed afterwards.
    base = tempfile.mkdtemp(prefix="gavo-parity-")
    os.chmod(base, 0o755)
    failures = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda r: run_row(r, base), rows))
        for row, ((c_verdict, c_line, c_out), (s_verdict, s_line)) in zip(rows, results):
            got = f"check: {c_verdict} {c_line!r}; service: {s_verdict} {s_line!r}"
            if row.expect == "outside":
                m = re.search(r"listen address: in use now \((.*?)\)", c_out)
                ok = (c_verdict == "starts" and m is not None and s_verdict == "fails"
                      and s_line == "Error: proxy start failed! " + m.group(1))
            elif row.expect == "same":
                ok = c_verdict == s_verdict and c_line == s_line
            else:
                ok = c_verdict == s_verdict == row.expect and c_line == s_line
            if not ok:
                failures.append(f"{row.name} (expected {row.expect}): {got}\n{c_out}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    assert not failures, "\n".join(failures)
