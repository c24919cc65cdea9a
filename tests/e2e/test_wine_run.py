"""cmake/wine-run, the launcher of the Windows suites, with a stand-in for
Wine: a run that Wine fails to start (it ends at once, printing nothing) is
run again and reported, never passed on as an empty failure; the program's
own failures and output pass through unchanged."""

import os
import subprocess

from helpers import ROOT

WINE_RUN = os.path.join(ROOT, "cmake", "wine-run")

# A stand-in for Wine's launcher: fails silently, with Wine's own messages
# only, for as many runs as the file "silent" says; then runs the "program"
# (a shell command) and counts its runs.
FAKE_WINE = """#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/runs" 2>/dev/null || echo 0); echo $((n + 1)) >"$dir/runs"
if [ "$n" -lt "$(cat "$dir/silent")" ]; then
  echo "0024:err:server:connect lost the server" >&2
  exit 1
fi
sh -c "$1"
"""


def run(tmp_path, silent, program):
    (tmp_path / "silent").write_text(str(silent))
    wine = tmp_path / "wine"
    wine.write_text(FAKE_WINE)
    wine.chmod(0o755)
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    (prefix / "system.reg").write_text("")
    env = dict(os.environ, WINE_RUN_WINE=str(wine), WINE_RUN_SERVER="/bin/true")
    env.pop("WINEDEBUG", None)
    with open(tmp_path / "out", "w+b") as out, open(tmp_path / "err", "w+b") as err:
        rc = subprocess.run([WINE_RUN, str(prefix), program], env=env, stdout=out, stderr=err,
                            timeout=60).returncode
        out.seek(0)
        err.seek(0)
        return rc, out.read().decode(), err.read().decode(), int((tmp_path / "runs").read_text())


def test_a_silent_start_failure_is_retried_and_reported(tmp_path):
    rc, out, err, runs = run(tmp_path, 1, "echo '[  PASSED  ] 1 test.'; echo note >&2")
    assert (rc, out, runs) == (0, "[  PASSED  ] 1 test.\n", 2)
    notes, rest = err.split("wine-run: what Wine said:\n")
    assert notes.startswith("wine-run: run 1 of ") and "exit code 1 and printed nothing" in notes
    # Wine's message is shown with the failed run; the program's own
    # standard error follows.
    assert rest == "0024:err:server:connect lost the server\nnote\n"


def test_silent_failures_are_bounded_and_never_empty(tmp_path):
    rc, out, err, runs = run(tmp_path, 5, "true")
    assert (rc, out, runs) == (1, "", 3)
    assert err.count("printed nothing") == 3 and "giving up after 3 runs" in err


def test_the_programs_own_failure_passes_through_once(tmp_path):
    rc, out, err, runs = run(tmp_path, 0, "echo '[  FAILED  ] X'; echo why >&2; exit 1")
    assert (rc, out, err, runs) == (1, "[  FAILED  ] X\n", "why\n", 1)
