"""The Linux binary runs the service in the foreground: it relays traffic with
the route header, stops on SIGTERM, and leaves its run in the ring log."""

import os
import resource
import select
import signal
import struct
import subprocess
import time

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


LINUX_CHECK = os.path.join(os.path.dirname(LINUX_BIN), "gavozum-check")
RING_BYTES = 8 + 2048 * 520


def ring_image(texts):
    """A log.bin built byte by byte: the magic value and one line per slot."""
    image = bytearray(RING_BYTES)
    struct.pack_into("<II", image, 0, 0x0BADBABE, len(texts))
    for i, text in enumerate(texts):
        struct.pack_into("<q", image, 8 + 520 * i, 1_700_000_000_000_000_000 + i)
        image[16 + 520 * i:16 + 520 * i + len(text)] = text
    return bytes(image)


def running_tcp_service(tmp_path, name="ring"):
    config = write_config(str(tmp_path), name + ".json", 1, [{
        "type": "tcp", "localIp": "127.0.0.1", "localPort": free_port(),
        "endpointIp": "127.0.0.1", "endpointPort": 9}])
    stderr_path = tmp_path / "stderr.txt"
    proc = start_service(config, stderr_path)
    wait_for(lambda: "running (accepts 5" in read(stderr_path), what="running report")
    return proc


def test_dump_into_the_ring_log_itself_is_refused(tmp_path):
    # A link or another spelling of the path is the same file: compared by
    # the file, not by its name. The running service must not notice.
    (tmp_path / "sub").mkdir()
    proc = running_tcp_service(tmp_path)
    try:
        log_bin = tmp_path / "log.bin"
        before = log_bin.read_bytes()
        os.link(log_bin, tmp_path / "hard.bin")
        os.symlink(log_bin, tmp_path / "soft.bin")
        for output in [str(log_bin), f"{tmp_path}/sub/../log.bin", str(tmp_path / "hard.bin"),
                       str(tmp_path / "soft.bin"), "log.bin"]:
            run = subprocess.run([LINUX_BIN, "/dumplog", str(tmp_path), output], cwd=tmp_path,
                                 capture_output=True, timeout=30)
            assert run.returncode == 1, (output, run.stderr)
            assert b"is the ring log itself" in run.stderr, (output, run.stderr)
            assert log_bin.read_bytes()[:8] == before[:8], output
            assert log_bin.stat().st_size == RING_BYTES, output
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert dump(str(tmp_path), tmp_path)[-1] == "[ZUM] [ring] Shutting down"


def test_dump_that_cannot_be_written_fails(tmp_path):
    (tmp_path / "log.bin").write_bytes(ring_image([b"[ZUM] a line"]))
    run = subprocess.run([LINUX_BIN, "/dumplog", str(tmp_path), "/dev/full"],
                         capture_output=True, timeout=30)
    assert run.returncode == 1
    assert b"/dev/full: No space left on device" in run.stderr, run.stderr
    # A device as output is written as it is, not emptied first.
    run = subprocess.run([LINUX_BIN, "/dumplog", str(tmp_path), "/dev/null"],
                         capture_output=True, timeout=30)
    assert (run.returncode, run.stderr) == (0, b"")


def test_dump_into_a_pipe_whose_reader_quits_fails(tmp_path):
    # "/dumplog DIR /dev/stdout | less", and less quits after the first page:
    # more than a pipe holds is left to write, and nobody reads it any more.
    (tmp_path / "log.bin").write_bytes(ring_image([b"[ZUM] line %d" % i for i in range(2000)]))
    proc = subprocess.Popen([LINUX_BIN, "/dumplog", str(tmp_path), "/dev/stdout"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline().endswith(b": [ZUM] line 0\n")
        proc.stdout.close()
        assert proc.wait(timeout=10) == 1
        assert b"write /dev/stdout: Broken pipe" in proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()


@pytest.mark.parametrize("closing", ["2>&-", "<&- >&- 2>&-"])
def test_closed_standard_descriptors_keep_off_the_ring(tmp_path, closing):
    # Started with standard error closed, the first file the service opens
    # (the ring log) would take descriptor 2 and the status lines would
    # overwrite its header.
    config = write_config(str(tmp_path), "closed.json", 1, [])
    proc = subprocess.Popen(["sh", "-c", 'exec "$0" /zumservice "$1" ' + closing,
                             LINUX_BIN, config])
    try:
        log_bin = tmp_path / "log.bin"
        wait_for(lambda: log_bin.exists() and b"Startup complete" in log_bin.read_bytes(),
                 what="startup line in the ring")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = dump(str(tmp_path), tmp_path)
    assert lines[-2:] == ["[ZUM] [closed] Startup complete", "[ZUM] [closed] Shutting down"]


def test_status_line_into_a_closed_pipe_does_not_kill_the_service(tmp_path):
    config = write_config(str(tmp_path), "piped.json", 1, [])
    proc = subprocess.Popen([LINUX_BIN, "/zumservice", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        seen = b""
        deadline = time.monotonic() + 30
        while b"running (accepts 5" not in seen:
            left = deadline - time.monotonic()
            assert left > 0, seen
            if select.select([proc.stderr], [], [], left)[0]:
                chunk = os.read(proc.stderr.fileno(), 4096)
                assert chunk, seen
                seen += chunk
        proc.stderr.close()  # the reader is gone: the next status line meets EPIPE
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert dump(str(tmp_path), tmp_path)[-1] == "[ZUM] [piped] Shutting down"


def special_file(kind, tmp_path):
    if kind == "folder":
        path = tmp_path / "special"
        path.mkdir()
    elif kind == "fifo":
        path = tmp_path / "special"
        os.mkfifo(path)
    else:
        path = tmp_path / "special"
        os.symlink(kind, path)
    return path


def limited(seconds=20, memory=1 << 30):
    # Bounds what a faulty build could take from the machine while it reads
    # an endless file.
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds))
    return apply


@pytest.mark.parametrize("kind", ["folder", "fifo", "/dev/zero"])
def test_special_file_as_root_ca_file_is_a_start_failure(tmp_path, kind):
    special_file(kind, tmp_path)
    config = write_config(str(tmp_path), "ca.json", 1, [{
        "type": "tcps", "localIp": "127.0.0.1", "localPort": free_port(),
        "endpointIp": "127.0.0.1", "endpointPort": 9, "tlsRootCaFile": "special"}])
    check = subprocess.run([LINUX_CHECK, config], capture_output=True, timeout=10,
                           preexec_fn=limited())
    assert check.returncode == 1, check
    assert b"special" in check.stdout + check.stderr
    proc = subprocess.Popen([LINUX_BIN, "/zumservice", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=limited())
    try:
        assert proc.wait(timeout=10) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    last = dump(str(tmp_path), tmp_path)[-1]
    assert last.startswith("[ZUM] [ca] Error: proxy start failed! "), last
    assert str(tmp_path / "special") in last, last


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero"])
def test_special_file_as_configuration_fails_to_load(tmp_path, kind):
    special_file(kind, tmp_path).rename(tmp_path / "special.json")
    config = str(tmp_path / "special.json")
    check = subprocess.run([LINUX_CHECK, config], capture_output=True, timeout=10,
                           preexec_fn=limited())
    assert check.returncode == 1, check
    stderr_path = tmp_path / "stderr.txt"
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen([LINUX_BIN, "/zumservice", config], stdout=subprocess.DEVNULL,
                                stderr=err, preexec_fn=limited())
    try:
        assert proc.wait(timeout=10) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "exit codes 1066/2" in read(stderr_path)
    lines = dump(str(tmp_path), tmp_path)
    assert lines[0].startswith("[ZUM] Unable to load configuration from path: "), lines
    assert config in lines[0], lines
