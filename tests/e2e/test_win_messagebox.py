"""Message boxes of the Windows build, read from Wine's relay trace.

Without a display Wine's MessageBoxW returns at once, so the probe program
runs to its end; the relay trace of user32.MessageBoxW shows the owner, text,
title and flags that the command forms pass.
"""
import os
import re
import subprocess
import tempfile
from pathlib import Path

import pytest

from wine import CALL, unescape

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "windows"
PREFIX = BUILD / "wineprefix"
WINE_RUN = ROOT / "cmake" / "wine-run"
PROBE = BUILD / "tests" / "cmd" / "messagebox_probe.exe"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="Windows build with the probe not built")

@pytest.fixture(scope="module", autouse=True)
def relay_messagebox_only():
    # Trace only MessageBoxW, or the relay output is huge. The value matters
    # only to processes started with +relay.
    subprocess.run([str(WINE_RUN), str(PREFIX), "reg", "add", r"HKCU\Software\Wine\Debug",
                    "/v", "RelayInclude", "/t", "REG_SZ", "/d", "user32.MessageBoxW", "/f"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)


def run_probe(*args):
    """Runs the probe; returns its exit code and the MessageBoxW calls made."""
    env = dict(os.environ, WINEDEBUG="+relay")
    # Wine's background processes may keep pipes open: use files.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run([str(WINE_RUN), str(PREFIX), str(PROBE), *args], env=env,
                            stdout=out, stderr=err, timeout=120).returncode
        err.seek(0)
        trace = err.read().decode("utf-8", "replace")
    calls = [(m.group(1), unescape(m.group(2)), unescape(m.group(3)), int(m.group(4), 16))
             for m in CALL.finditer(trace)]
    return rc, calls


def test_fatal_shows_error_box_and_exits_one():
    rc, calls = run_probe("fatal", "Zum name is not valid \u00e9")
    assert rc == 1
    assert calls == [("00000000", "Zum name is not valid \u00e9", "Error", 16)]


def test_error_and_info_boxes():
    rc, calls = run_probe("error", "open C:\\x\\log.bin: gone")
    assert rc == 0
    assert calls == [("00000000", "open C:\\x\\log.bin: gone", "Error", 16)]
    rc, calls = run_probe("info", "T\u00eftle \u65e5\u672c", "50% done")
    assert rc == 0
    assert calls == [("00000000", "50% done", "T\u00eftle \u65e5\u672c", 64)]


def test_usage_box_and_exit_code():
    rc, calls = run_probe("usage", "C:\\a b\\gavozum.exe")
    assert rc == 1
    assert calls == [("00000000",
                      "Usage: C:\\a b\\gavozum.exe [\n"
                      "    (no argument): elevate and install service\n"
                      "    /installzumservice CONFIG_PATH\n"
                      "    /uninstallzumservice TUNNEL_NAME\n"
                      "    /zumservice CONFIG_PATH\n"
                      "    /dumplog OUTPUT_PATH\n"
                      "]",
                      "Command Line Options", 64)]
