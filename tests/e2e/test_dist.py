"""The release bundles (make dist) from the builds the suites already made:
each archive unpacked, its SHA256SUMS checked by sha256sum itself, nothing in
it but what a release holds, its programs stripped, and each program run from
the unpacked folder (the Windows ones under Wine)."""

import os
import subprocess
import tarfile
import zipfile

import pytest

import wine
from helpers import ROOT

DIST = os.path.join(ROOT, "cmake", "dist.py")
BUILDS = {"linux": os.path.join(ROOT, "build", "linux"),
          "windows": os.path.join(ROOT, "build", "windows")}

# Programs of the bundle that no build has as a target yet: left out of the
# archives, and their cases skipped with a message that says so. (None now.)
NOT_YET_TARGETS = set()


def manifest(kind):
    """(version, {program: path or None}) from a build's dist-programs.txt."""
    version, programs = None, {}
    path = os.path.join(BUILDS[kind], "dist-programs.txt")
    if not os.path.exists(path):
        return None, {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            key, _, rest = line.partition(" ")
            if key == "version":
                version = rest
            elif key == "program":
                name, _, where = rest.partition(" ")
                programs[name] = None if where == "-" else where
    return version, programs


# The program list is CMake's (GAVO_DIST_PROGRAMS), as the Linux build wrote it.
PROGRAMS = list(manifest("linux")[1]) or ["gavozum", "gavozum-check", "gavozum-status"]


def examples():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "examples"], capture_output=True,
                         text=True, check=True).stdout
    return sorted(out.split())


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """Runs the bundler once into a folder of the module's own; gives
    {"dir", "linux", "windows"} (the archives' paths)."""
    for kind, build in BUILDS.items():
        assert os.path.exists(os.path.join(build, "dist-programs.txt")), \
            f"{build} is not configured: build both targets first (make build)"
    out = tmp_path_factory.mktemp("dist")
    allow = [a for name in NOT_YET_TARGETS for a in ("--allow-missing", name)]
    done = subprocess.run(["/usr/bin/python3", DIST, "--out", str(out), *allow,
                           BUILDS["linux"], BUILDS["windows"]],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    names = sorted(os.listdir(out))
    linux = [n for n in names if n.endswith("-linux-x86_64.tar.gz")]
    windows = [n for n in names if n.endswith("-windows-x64.zip")]
    assert len(linux) == 1 and len(windows) == 1 and len(names) == 3, names
    return {"dir": out, "linux": out / linux[0], "windows": out / windows[0]}


def unpack(archive, into):
    """Unpacks an archive; gives the one folder it holds."""
    if archive.name.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            names = z.namelist()
            check_names(names)
            z.extractall(into)
            # zipfile drops the modes; the programs' bits come from the entries.
            for info in z.infolist():
                mode = (info.external_attr >> 16) & 0o777
                if mode:
                    os.chmod(into / info.filename, mode)
    else:
        with tarfile.open(archive) as t:
            names = t.getnames()
            check_names(names)
            assert all(m.isfile() or m.isdir() for m in t.getmembers())
            t.extractall(into)
    tops = {n.split("/")[0] for n in names}
    assert len(tops) == 1, tops
    return into / tops.pop()


def check_names(names):
    assert not any(n.startswith("/") or ".." in n.split("/") for n in names), names


@pytest.fixture(scope="module")
def unpacked(dist, tmp_path_factory):
    return {kind: unpack(dist[kind], tmp_path_factory.mktemp(kind)) for kind in BUILDS}


def sha256sum_check(folder, sums="SHA256SUMS"):
    done = subprocess.run(["sha256sum", "--strict", "-c", sums], cwd=folder,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return [line.split("  ", 1)[1] for line in open(os.path.join(folder, sums)).read().splitlines()]


def test_the_sums_beside_the_archives_cover_both(dist):
    assert sorted(sha256sum_check(dist["dir"])) == sorted([dist["linux"].name,
                                                           dist["windows"].name])


@pytest.mark.parametrize("kind", sorted(BUILDS))
def test_a_bundle_holds_its_programs_the_readme_and_the_examples(dist, unpacked, kind):
    folder = unpacked[kind]
    version = manifest(kind)[0]
    suffix = ".zip" if kind == "windows" else ".tar.gz"
    # One folder named as its archive, with the version first.
    assert folder.name + suffix == dist[kind].name
    assert folder.name.startswith(f"gavozum-{version}")
    exe = ".exe" if kind == "windows" else ""
    programs = [p + exe for p, path in manifest(kind)[1].items() if path]
    assert programs, "no program"
    expected = sorted(programs + ["README.md", "SHA256SUMS"] + examples())
    held = sorted(os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                  for d, _, files in os.walk(folder) for f in files)
    assert held == expected
    # Every file but the sums themselves is summed, and each sum is right.
    assert sorted(sha256sum_check(folder)) == sorted(set(expected) - {"SHA256SUMS"})
    with open(os.path.join(ROOT, "README.md"), "rb") as f:
        assert (folder / "README.md").read_bytes() == f.read()
    assert os.access(folder / "examples" / "run-demo.sh", os.X_OK)
    assert not os.access(folder / "README.md", os.X_OK)


@pytest.mark.parametrize("kind", sorted(BUILDS))
def test_the_programs_are_stripped_copies(unpacked, kind):
    """The builds keep their symbols (-g1); the bundle's copies have none."""
    dump = "readelf" if kind == "linux" else "x86_64-w64-mingw32-objdump"
    for name, path in manifest(kind)[1].items():
        if not path:
            continue
        bundled = unpacked[kind] / os.path.basename(path)
        assert os.access(bundled, os.X_OK), bundled
        assert os.path.getsize(bundled) < os.path.getsize(path), name
        if kind == "linux":
            sections = subprocess.run([dump, "-S", "-W", str(bundled)], capture_output=True,
                                      text=True, check=True).stdout
            assert ".symtab" not in sections and ".debug_" not in sections, name
        else:
            sections = subprocess.run([dump, "-h", str(bundled)], capture_output=True,
                                      text=True, check=True).stdout
            assert ".debug_" not in sections, name


def program_in(unpacked, kind, name):
    path = manifest(kind)[1].get(name)
    if path is None:
        assert name in NOT_YET_TARGETS, f"{name} is no target of the {kind} build"
        pytest.skip(f"{name} is not a target of this build yet, so the bundle leaves it out")
    return unpacked[kind] / os.path.basename(path)


# What each program does with a command line it does not take: a message on
# standard error (a box for gavozum.exe) and exit code 1, at once.
LINUX_RUNS = {
    "gavozum": (["--help"], "Usage: "),
    "gavozum-check": ([], "Usage: "),
    "gavozum-status": (["{empty}"], "status-NAME.bin"),
}


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_linux_programs_run_from_the_bundle(unpacked, tmp_path, name):
    program = program_in(unpacked, "linux", name)
    args, text = LINUX_RUNS[name]
    args = [a.replace("{empty}", str(tmp_path)) for a in args]
    done = subprocess.run([str(program), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1, done
    assert text in done.stdout + done.stderr, done


@pytest.fixture(scope="module")
def prefix():
    wine.start_server()
    yield
    wine.stop_server()


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_windows_programs_run_under_wine_from_the_bundle(unpacked, prefix, tmp_path, name):
    program = program_in(unpacked, "windows", name)
    if name == "gavozum":
        # A GUI program: the usage goes to a box, read from Wine's relay trace.
        wine.trace_message_boxes()
        rc, boxes = wine.run_with_boxes(str(program), "--help")
        assert rc == 1
        assert [(b[2], b[1].startswith("Usage: ")) for b in boxes] == [
            ("Command Line Options", True)], boxes
        return
    args, text = LINUX_RUNS[name]
    args = [a.replace("{empty}", wine.winpath(tmp_path)) for a in args]
    rc, out = wine.run(str(program), *args)
    assert rc == 1, out
    assert text in out, out
