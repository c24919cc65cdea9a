"""The command forms of gavozum.exe under Wine: usage and error boxes with
their texts and exit codes, installation's failure path, removal, and the dump
form on a folder without a ring log. The boxes are read from Wine's relay
trace of MessageBoxW."""

import pytest

import wine
from helpers import WINDOWS_BIN, write_config

EXE = wine.winpath(WINDOWS_BIN)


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
    assert text.startswith("Usage: ") and text.endswith("\n    /dumplog OUTPUT_PATH\n]")
    assert text.count("\n    ") == 5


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
    assert (title, flags) == ("Error", 16)
    assert text.startswith("open " + wine.winpath(tmp_path / "log.bin") + ": ")


def test_install_fails_cleanly_under_wine(tmp_path):
    # Wine refuses the service SID type (error 124), so installation takes its
    # failure path: the new service is deleted again and the error shown.
    config = write_config(str(tmp_path), "winetest.json", 1, [])
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/installzumservice", wine.winpath(config))
    assert rc == 1
    assert [(b[2], b[3]) for b in boxes] == [("Error", 16)]
    assert wine.service_state("GavoZum$winetest") is None


def test_uninstall(tmp_path):
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/uninstallzumservice", "nosuchname")
    assert rc == 1
    assert [(b[2], b[3]) for b in boxes] == [("Error", 16)]

    # A stopped service of the name is removed without a box.
    wine.sc("create", "GavoZum$gone", "binpath=", EXE + " /zumservice C:\\gone.json")
    assert wine.service_state("GavoZum$gone") is not None
    rc, boxes = wine.run_with_boxes(WINDOWS_BIN, "/uninstallzumservice", "gone")
    assert (rc, boxes) == (0, [])
    assert wine.service_state("GavoZum$gone") is None
