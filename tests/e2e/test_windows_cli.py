"""The command forms of gavozum.exe under Wine: usage and error boxes with
their texts and exit codes, installation's failure path, removal, and the dump
form on a folder without a ring log. The boxes are read from Wine's relay
trace of MessageBoxW."""

import os
import struct

import pytest

import wine
from helpers import WINDOWS_BIN, write_config

EXE = wine.winpath(WINDOWS_BIN)

USAGE_LINES = ("    (no argument): elevate and install service\n"
               "    /installzumservice CONFIG_PATH\n"
               "    /uninstallzumservice TUNNEL_NAME\n"
               "    /zumservice CONFIG_PATH\n"
               "    /dumplog OUTPUT_PATH\n")


def assert_system_text(text, code):
    """A bare Windows error shows the system's message for its number. Wine's
    messages differ from Windows' and end in a line break, so only their form
    is checked: one line, the break removed, or the fallback for no text."""
    if text == "winapi error #%d" % code:
        return
    assert text and text == text.strip(), repr(text)
    assert "\n" not in text and "\r" not in text, repr(text)
    assert not text.startswith("winapi error #"), text


@pytest.fixture(scope="module", autouse=True)
def prefix():
    wine.start_server()
    wine.trace_message_boxes()
    yield
    wine.stop_server()


@pytest.mark.parametrize("args", [
    [],
    ["/ZUMSERVICE", "x.json"],
    ["/zumservicex", "x.json"],
    ["/zumservice", "a.json", "b.json"],
    ["/dumplog", "out.txt"],
    ["/uninstallzumservice"],
])
def test_wrong_command_lines_show_the_usage(args):
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, *args)
    assert rc == 1
    assert len(boxes) == 1
    owner, text, title, flags = boxes[0]
    assert (owner, title, flags) == ("00000000", "Command Line Options", 64)
    # The first element is the program as Wine started it: a path to the exe.
    assert text.startswith("Usage: ") and " [\n" in text
    program = text[len("Usage: "):text.index(" [\n")]
    assert program.lower().endswith("gavozum.exe"), program
    assert text == "Usage: " + program + " [\n" + USAGE_LINES + "]"


def test_dump_of_a_folder_without_log(tmp_path):
    out = tmp_path / "out.txt"
    out.write_text("old")
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/dumplog", wine.winpath(tmp_path),
                                    wine.winpath(out))
    assert rc == 1
    # The output file is created or emptied before the log is opened.
    assert out.read_bytes() == b""
    assert len(boxes) == 1
    owner, text, title, flags = boxes[0]
    assert (owner, title, flags) == ("00000000", "Error", 16)
    prefix = "open " + wine.winpath(tmp_path / "log.bin") + ": "
    assert text.startswith(prefix), text
    assert_system_text(text[len(prefix):], 2)  # ERROR_FILE_NOT_FOUND


@pytest.mark.parametrize("args, text", [
    (["/installzumservice", "C:\\cfg\\con.json"], "Zum name is not valid"),
    (["/installzumservice", "C:\\cfg\\office.txt"], "Path must end in either .json or .conf"),
    (["/uninstallzumservice", "a$b"], "Zum name is not valid"),
    (["/zumservice", "C:\\cfg\\my tunnel.conf"], "Zum name is not valid"),
    (["/zumservice", "C:\\cfg\\.json"], "Path must end in either .json or .conf"),
])
def test_name_errors_show_their_text(args, text):
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, *args)
    assert rc == 1
    assert boxes == [("00000000", text, "Error", 16)]


def test_install_fails_cleanly_under_wine(tmp_path):
    # Wine refuses the error-exit failure flag and the service SID type (error
    # 124), so installation takes its failure path: the new service is deleted
    # again and the error shown.
    config = write_config(str(tmp_path), "winetest.json", 1, [])
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/installzumservice", wine.winpath(config))
    assert rc == 1
    assert [(b[0], b[2], b[3]) for b in boxes] == [("00000000", "Error", 16)]
    assert_system_text(boxes[0][1], 124)  # ERROR_INVALID_LEVEL
    assert wine.service_state("GavoZum$winetest") is None


EVENT_SOURCE = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\GavoZum"


def event_source():
    """The GavoZum event source's values as {name: (type, data)}, or None."""
    rc, text = wine.run("reg", "query", EVENT_SOURCE)
    if rc != 0:
        return None
    values = {}
    for line in text.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2].strip())
    return values


def test_event_source_lives_as_long_as_a_service_of_ours(tmp_path):
    # The install registers the source before it fails (Wine's error 124).
    config = write_config(str(tmp_path), "evsource.json", 1, [])
    rc, _ = wine.run_with_boxes(WINDOWS_BIN, "/installzumservice", wine.winpath(config))
    assert rc == 1
    values = event_source()
    assert values is not None
    assert values["EventMessageFile"] == ("REG_EXPAND_SZ", EXE)
    assert values["TypesSupported"][0] == "REG_DWORD"
    assert int(values["TypesSupported"][1], 16) == 7

    wine.sc("create", "GavoZum$evkeep", "binpath=", EXE + " /zumservice C:\\evkeep.json")
    try:
        # Another service of ours is left: the source stays.
        rc, _ = wine.run_with_boxes(WINDOWS_BIN, "/uninstallzumservice", "evsource")
        assert rc == 1
        assert event_source() is not None
        # The last one goes, and the source with it.
        rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/uninstallzumservice", "evkeep")
        assert (rc, boxes) == (0, [])
        assert event_source() is None
    finally:
        wine.sc("delete", "GavoZum$evkeep")


def test_uninstall(tmp_path):
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/uninstallzumservice", "nosuchname")
    assert rc == 1
    assert [(b[0], b[2], b[3]) for b in boxes] == [("00000000", "Error", 16)]
    assert_system_text(boxes[0][1], 1060)  # ERROR_SERVICE_DOES_NOT_EXIST

    # A stopped service of the name is removed without a box.
    wine.sc("create", "GavoZum$gone", "binpath=", EXE + " /zumservice C:\\gone.json")
    assert wine.service_state("GavoZum$gone") is not None
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/uninstallzumservice", "gone")
    assert (rc, boxes) == (0, [])
    assert wine.service_state("GavoZum$gone") is None


RING_BYTES = 8 + 2048 * 520


def ring_image(texts):
    """A log.bin built byte by byte: the magic value and one line per slot."""
    image = bytearray(RING_BYTES)
    struct.pack_into("<II", image, 0, 0x0BADBABE, len(texts))
    for i, text in enumerate(texts):
        struct.pack_into("<q", image, 8 + 520 * i, 1_700_000_000_000_000_000 + i)
        image[16 + 520 * i:16 + 520 * i + len(text)] = text
    return bytes(image)


def test_dump_into_the_ring_log_itself_is_refused(tmp_path):
    # The same file by its own path, another spelling (letter case, "..")
    # and a hard link. Wine creates no symbolic links.
    log_bin = tmp_path / "log.bin"
    image = ring_image([b"[ZUM] kept"])
    log_bin.write_bytes(image)
    os.link(log_bin, tmp_path / "hard.bin")
    folder = wine.winpath(tmp_path)
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/dumplog", folder, folder + "\\log.bin")
    assert rc == 1
    assert boxes == [("00000000", folder + "\\log.bin: the output file is the ring log itself",
                      "Error", 16)]
    assert log_bin.read_bytes() == image
    # The text is the same for every name of the file; the relay trace that
    # shows it is slow, so the other names are judged by the exit code alone.
    for output in [folder + "\\sub\\..\\LOG.BIN", folder + "\\hard.bin"]:
        rc, _ = wine.run(WINDOWS_BIN, "/dumplog", folder, output)
        assert rc == 1, output
        assert log_bin.read_bytes() == image, output


def test_dump_that_cannot_be_written_shows_the_error(tmp_path):
    # Wine passes a Unix device through: writes to /dev/full fail as a full
    # disk does on Windows.
    (tmp_path / "log.bin").write_bytes(ring_image([b"[ZUM] a line"]))
    output = wine.winpath("/dev/full")
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/dumplog", wine.winpath(tmp_path), output)
    assert rc == 1
    assert [(b[0], b[2], b[3]) for b in boxes] == [("00000000", "Error", 16)]
    assert boxes[0][1].startswith("write " + output + ": "), boxes
