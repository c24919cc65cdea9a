"""Running Windows programs in a Wine prefix of the end-to-end suites' own.

Wine's background processes keep inherited pipes open, so every command's
output goes to a file, never to a pipe."""

import os
import re
import subprocess
import tempfile
import time

from helpers import ROOT, WINDOWS_BIN, free_port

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
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def stop_server():
    subprocess.run([WINESERVER, "-k"], env=env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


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


class AddressInUse(AssertionError):
    """A service start that failed because its listen address was taken."""


# The fatal start-up line of a listener whose address is taken: Wine has no
# text for error 10048, Windows has.
IN_USE = re.compile(r"Error: proxy start failed! .*"
                    r"(winapi error #10048|Only one usage of each socket address)")


def prefix_processes(prefix_path=PREFIX):
    """(pid, arguments) of every process of a prefix (this one unless told),
    wineserver included, by Linux's view: Wine shows a Windows process's
    command line as its arguments."""
    prefix = ("WINEPREFIX=" + prefix_path).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if prefix not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().decode("utf-8", "replace").rstrip("\0").split("\0")
        except OSError:
            continue
        found.append((int(pid), args))
    return found


def service_process_running(log_folder):
    """Whether a process of this prefix runs a service whose configuration
    lies in log_folder (as the tests make them: one folder per test)."""
    folder = winpath(log_folder).lower() + "\\"
    return any("/zumservice" in args and any(a.lower().startswith(folder) for a in args)
               for _, args in prefix_processes())


def start_service(name, log_folder, timeout=60):
    """Starts a service and waits until it runs. When it does not, fails with
    what sc start said, the last state seen and the service's ring log (in
    log_folder, its configuration's folder), rather than a bare time-out; with
    AddressInUse when the ring log shows that its listen address was taken.

    A service process that ends while START_PENDING is never noticed by
    Wine's service manager (Windows reports STOPPED with 1067), so the wait
    also watches the process and ends as soon as it is gone."""
    code, text = sc("start", name)
    deadline = time.monotonic() + timeout
    state = service_state(name)
    gone = False
    while state and state[0] == 2 and time.monotonic() < deadline:  # START_PENDING
        if not service_process_running(log_folder):
            # Looked at twice, so that a process that is just being made is
            # not taken for one that ended.
            time.sleep(0.25)
            state = service_state(name)
            if state and state[0] == 2 and not service_process_running(log_folder):
                gone = True
                break
            continue
        time.sleep(0.05)
        state = service_state(name)
    if state and state[0] == 4:
        return
    running = "".join(f"{pid} {' '.join(args)}\n" for pid, args in prefix_processes())
    out = os.path.join(log_folder, "start-failure-dump.txt")
    _, dumped = run(WINDOWS_BIN, "/dumplog", winpath(log_folder), winpath(out))
    if os.path.exists(out):
        with open(out, encoding="utf-8", errors="replace") as f:
            dumped = f.read()
        os.remove(out)
    why = "its process ended while START_PENDING" if gone else "it did not start"
    error = AddressInUse if IN_USE.search(dumped) else AssertionError
    raise error(
        f"{name} did not reach RUNNING ({why}): sc start gave {code}: {text.strip()!r}; "
        f"state (state, win32 exit, service exit) {state}; the prefix's processes:\n{running}"
        f"its ring log:\n{dumped}")


def start_on_free_port(start, folder, attempts=3):
    """Calls start(port, folder) with a free port from the system, which
    writes a configuration listening on it into folder and starts the service
    there. A port taken between the test's look and the service's listen
    (something else took it) fails the start with AddressInUse: then it tries
    again with another port, in a new folder below folder so that each ring
    log holds one start. Gives (port, folder, what start gave)."""
    for attempt in range(attempts):
        where = folder if attempt == 0 else os.path.join(folder, f"retry{attempt}")
        os.makedirs(where, exist_ok=True)
        port = free_port()
        try:
            return port, where, start(port, where)
        except AddressInUse:
            if attempt == attempts - 1:
                raise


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
