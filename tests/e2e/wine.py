"""Running Windows programs in a Wine prefix of the end-to-end suites' own.

Wine's background processes keep inherited pipes open, so every command's
output goes to a file, never to a pipe."""

import os
import re
import subprocess
import tempfile
import time

from helpers import ROOT, WINDOWS_BIN

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PREFIX = os.path.join(ROOT, "build", "windows", "e2e-prefix")


def env():
    e = dict(os.environ)
    e.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return e


def start_server():
    """Creates the prefix on first use and keeps its server running: the
    wineserver ends service processes as soon as the last ordinary Wine process
    exits, so a persistent server must outlive every test's own processes."""
    if not os.path.exists(os.path.join(PREFIX, "system.reg")):
        subprocess.run([WINE, "wineboot", "--init"], env=env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=env(), timeout=300)
    subprocess.run([WINESERVER, "-p"], env=env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_server():
    subprocess.run([WINESERVER, "-k"], env=env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def winpath(path):
    """Wine maps / to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(*args, timeout=120):
    """Runs a program under Wine; gives (exit code, output text). Wine passes
    only the low 8 bits of an exit code; cmd /c with %ERRORLEVEL% gives all of
    it where a test needs that."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.run([WINE, *args], env=env(), stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=timeout)
        out.seek(0)
        return proc.returncode, out.read().decode("utf-8", "replace")


def sc(*args):
    return run("sc", *args)


def service_state(name):
    """(state, win32 exit code, service exit code) from `sc query`, or None."""
    _, text = sc("query", name)
    fields = {}
    for line in text.splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            parts = value.split()
            if parts:
                fields[key.strip()] = parts[0]
    if "STATE" not in fields:
        return None
    return int(fields["STATE"]), int(fields["WIN32_EXIT_CODE"]), int(fields["SERVICE_EXIT_CODE"])


def start_service(name, log_folder, timeout=60):
    """Starts a service and waits until it runs. When it does not, fails with
    what sc start said, the last state seen and the service's ring log (in
    log_folder, its configuration's folder), rather than a bare time-out."""
    code, text = sc("start", name)
    deadline = time.monotonic() + timeout
    state = service_state(name)
    while state and state[0] == 2 and time.monotonic() < deadline:  # START_PENDING
        time.sleep(0.05)
        state = service_state(name)
    if state and state[0] == 4:
        return
    running = subprocess.run(["pgrep", "-af", r"\.exe"], capture_output=True, text=True).stdout
    out = os.path.join(log_folder, "start-failure-dump.txt")
    _, dumped = run(WINDOWS_BIN, "/dumplog", winpath(log_folder), winpath(out))
    if os.path.exists(out):
        with open(out, encoding="utf-8", errors="replace") as f:
            dumped = f.read()
    raise AssertionError(
        f"{name} did not reach RUNNING: sc start gave {code}: {text.strip()!r}; "
        f"state (state, win32 exit, service exit) {state}; Windows processes:\n{running}"
        f"its ring log:\n{dumped}")


# A MessageBoxW call in Wine's relay trace: owner, text, title, flags.
CALL = re.compile(r'Call user32\.MessageBoxW\((\w+),\w+ L"(.*)",\w+ L"(.*)",(\w+)\) ret=')


def unescape(text):
    """Undoes the escaping of Wine's debug strings: \\n, \\\\, \\" and \\XXXX."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        nxt = text[i + 1]
        if nxt in "0123456789abcdef" and re.fullmatch(r"[0-9a-f]{4}", text[i + 1:i + 5]):
            out.append(chr(int(text[i + 1:i + 5], 16)))
            i += 5
            continue
        out.append({"n": "\n", "r": "\r", "t": "\t"}.get(nxt, nxt))
        i += 2
    return "".join(out)


def trace_message_boxes():
    """Limits Wine's relay trace to MessageBoxW in this prefix."""
    run("reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
        "/d", "user32.MessageBoxW", "/f")


def run_with_boxes(*args, timeout=120):
    """Runs a program with the relay trace on; gives (exit code, boxes) where
    each box is (owner, text, title, flags). Without a display MessageBoxW
    returns at once, so the program runs to its end."""
    e = env()
    e["WINEDEBUG"] = "+relay"
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run([WINE, *args], env=e, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=err, timeout=timeout).returncode
        err.seek(0)
        trace = err.read().decode("utf-8", "replace")
    boxes = [(m.group(1), unescape(m.group(2)), unescape(m.group(3)), int(m.group(4), 16))
             for m in CALL.finditer(trace)]
    return rc, boxes
