"""The release bundles (make dist) from the builds the suites already made:
each archive unpacked, its SHA256SUMS checked by sha256sum itself, nothing in
it but what a release holds, its programs stripped, and each program run from
the unpacked folder (the Windows ones under Wine). The Debian package is
installed into a throw-away root (never into this system), its check run
from there, and lintian run on it."""

import os
import re
import shutil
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


def examples(kind="linux"):
    """The tracked examples a bundle holds: the Windows one leaves out the
    systemd unit and the demo (a shell script and what it runs)."""
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "examples"], capture_output=True,
                         text=True, check=True).stdout
    names = sorted(out.split())
    if kind == "windows":
        names = [n for n in names if not (n.endswith((".service", ".sh"))
                                          or os.path.basename(n).startswith("demo"))]
    return names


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
    deb = [n for n in names if n.endswith(".deb")]
    assert len(linux) == 1 and len(windows) == 1 and len(deb) == 1 and len(names) == 4, names
    return {"dir": out, "linux": out / linux[0], "windows": out / windows[0], "deb": out / deb[0]}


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


def test_the_sums_beside_the_archives_cover_all_three(dist):
    assert sorted(sha256sum_check(dist["dir"])) == sorted([dist["linux"].name,
                                                           dist["windows"].name,
                                                           dist["deb"].name])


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
    expected = sorted(programs + ["README.md", "SHA256SUMS"] + examples(kind))
    held = sorted(os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                  for d, _, files in os.walk(folder) for f in files)
    assert held == expected
    # Every file but the sums themselves is summed, and each sum is right.
    assert sorted(sha256sum_check(folder)) == sorted(set(expected) - {"SHA256SUMS"})
    assert "examples/office.json" in expected
    if kind == "linux":
        assert os.access(folder / "examples" / "run-demo.sh", os.X_OK)
    assert not os.access(folder / "README.md", os.X_OK)


def readme_section(text, heading):
    """(the text without the section under heading, the section); the
    section runs to the next heading of its level."""
    start = text.index(heading + "\n")
    end = text.find("\n## ", start + 1)
    end = len(text) if end < 0 else end + 1
    return text[:start] + text[end:], text[start:end]


def highest_versions(programs):
    """{prefix: highest version} of the symbol versions the programs need,
    as readelf lists them (GLIBC_2.34 -> {"GLIBC": (2, 34)})."""
    best = {}
    for program in programs:
        out = subprocess.run(["readelf", "-V", "-W", str(program)], capture_output=True,
                             text=True, check=True).stdout
        for prefix, number in re.findall(r"Name: ([A-Z]+)_([0-9.]+)", out):
            version = tuple(int(n) for n in number.split("."))
            best[prefix] = max(best.get(prefix, version), version)
    return {p: f"{p}_{'.'.join(map(str, v))}" for p, v in best.items()}


def readme_icacls_lines():
    """The lines that lock a configuration folder in the README's section on
    the configuration's file rights."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### File rights of the configuration\n"):]
    section = section[:section.index("\n#", 1)]
    return [line.strip() for line in section.splitlines() if line.startswith("    icacls ")]


def test_the_windows_readme_copy_adds_how_to_install_from_the_zip(unpacked):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    rest, section = readme_section((unpacked["windows"] / "README.md").read_text("utf-8"),
                                   "## Install on Windows")
    assert rest == readme
    commands = [line.strip() for line in section.splitlines() if line.startswith("    ")]
    for command in [r"gavozum-check.exe C:\cfg\office.json",
                    r"gavozum.exe /installzumservice C:\cfg\office.json",
                    r"gavozum-status.exe C:\cfg",
                    r"gavozum.exe /dumplog C:\cfg %TEMP%\office-log.txt",
                    r"gavozum.exe /uninstallzumservice office"]:
        assert command in commands, section
    # The folder is locked with the README's own lines, before the install.
    icacls = readme_icacls_lines()
    assert icacls and all(line in commands for line in icacls), section
    assert commands.index(icacls[-1]) < commands.index(
        r"gavozum.exe /installzumservice C:\cfg\office.json")
    # Every file it copies is in the zip.
    for line in commands:
        if line.startswith("copy "):
            source = line.split()[1]
            assert (unpacked["windows"] / source.replace("\\", "/")).is_file(), line


def test_the_linux_readme_copy_says_which_library_versions_the_programs_need(unpacked):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    folder = unpacked["linux"]
    rest, section = readme_section((folder / "README.md").read_text("utf-8"),
                                   "## What the Linux programs need")
    assert rest == readme
    need = highest_versions(folder / p for p in PROGRAMS)
    for prefix in ("GLIBC", "GLIBCXX", "OPENSSL"):
        assert f"`{need[prefix]}`" in section, (need, section)
    for library in ("libc.so.6", "libstdc++.so.6", "libssl.so.3", "libcrypto.so.3"):
        assert f"`{library}`" in section, section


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


# The Debian package: what it holds, where, with which rights.
DEB_FILES = {
    "./usr/bin/gavozum": "-rwxr-xr-x",
    "./usr/bin/gavozum-check": "-rwxr-xr-x",
    "./usr/bin/gavozum-status": "-rwxr-xr-x",
    "./lib/systemd/system/gavozum@.service": "-rw-r--r--",
    "./usr/share/doc/gavozum/README.md.gz": "-rw-r--r--",
    "./usr/share/doc/gavozum/changelog.Debian.gz": "-rw-r--r--",
    "./usr/share/doc/gavozum/copyright": "-rw-r--r--",
    "./usr/share/lintian/overrides/gavozum": "-rw-r--r--",
    "./usr/share/man/man1/gavozum.1.gz": "-rw-r--r--",
    "./usr/share/man/man1/gavozum-check.1.gz": "-rw-r--r--",
    "./usr/share/man/man1/gavozum-status.1.gz": "-rw-r--r--",
}


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_the_debian_package_holds_the_programs_the_unit_and_the_docs(dist, tmp_path):
    listing = subprocess.run(["dpkg-deb", "-c", str(dist["deb"])], capture_output=True,
                             text=True, check=True).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _, _, _, path = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", line
        else:
            files[path] = mode
    assert files == DEB_FILES
    subprocess.run(["dpkg-deb", "-x", str(dist["deb"]), str(tmp_path)], check=True)
    for name in PROGRAMS:
        sections = subprocess.run(["readelf", "-S", "-W", str(tmp_path / "usr/bin" / name)],
                                  capture_output=True, text=True, check=True).stdout
        assert ".symtab" not in sections and ".debug_" not in sections, name
    unit = (tmp_path / "lib/systemd/system/gavozum@.service").read_text()
    assert "ExecStart=/usr/bin/gavozum /zumservice /var/lib/gavozum/%i.json\n" in unit
    assert "/usr/local" not in unit
    with open(os.path.join(ROOT, "README.md"), "rb") as f:
        readme = f.read()
    assert subprocess.run(["gzip", "-dc", str(tmp_path / "usr/share/doc/gavozum/README.md.gz")],
                          capture_output=True, check=True).stdout == readme


def test_the_debian_package_depends_on_what_the_programs_link(dist):
    version = manifest("linux")[0]
    assert deb_field(dist["deb"], "Package") == "gavozum"
    assert deb_field(dist["deb"], "Version").startswith(version)
    assert dist["deb"].name == (f"gavozum_{deb_field(dist['deb'], 'Version')}_"
                                f"{deb_field(dist['deb'], 'Architecture')}.deb")
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert deb_field(dist["deb"], "Architecture") == arch
    assert deb_field(dist["deb"], "Section") == "net"
    assert deb_field(dist["deb"], "Priority") == "optional"
    assert int(deb_field(dist["deb"], "Installed-Size")) > 0
    depends = dict(re.findall(r"([a-z0-9.+-]+) \(>= ([^)]+)\)", deb_field(dist["deb"], "Depends")))
    assert {"libc6", "libstdc++6", "libgcc-s1", "libssl3"} <= set(depends), depends
    # glibc's package carries its symbol versions' numbers: the one the
    # programs need most is the lowest libc6 they run with.
    glibc = highest_versions(manifest("linux")[1].values())["GLIBC"]
    assert depends["libc6"] == glibc.removeprefix("GLIBC_"), depends


@pytest.fixture(scope="module")
def installed(dist, tmp_path_factory):
    """The package installed into a root of its own, by a dpkg with that
    root's own database; the libraries are this system's, so dependencies
    are not checked there."""
    root = tmp_path_factory.mktemp("root")
    admin = root / "var/lib/dpkg"
    for folder in ("updates", "info"):
        (admin / folder).mkdir(parents=True)
    (admin / "status").touch()
    dpkg = ["dpkg", f"--root={root}", "--force-not-root", "--force-depends",
            "--force-script-chrootless", "--log=/dev/null"]
    done = subprocess.run([*dpkg, "-i", str(dist["deb"])], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return root, dpkg


def test_the_installed_check_runs_from_the_throwaway_root(installed, tmp_path):
    root, dpkg = installed
    status = subprocess.run([*dpkg, "-s", "gavozum"], capture_output=True, text=True, check=True)
    assert "Status: install ok installed" in status.stdout
    config = tmp_path / "office.json"
    shutil.copyfile(os.path.join(ROOT, "examples", "office.json"), config)
    done = subprocess.run([str(root / "usr/bin/gavozum-check"), str(config)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done
    assert done.stdout.splitlines()[-1] == "result: the service would start 3 relay(s)", done
    # Removing it leaves nothing of it behind.
    subprocess.run([*dpkg, "--purge", "gavozum"], capture_output=True, text=True, check=True)
    left = [os.path.join(d, f) for d, _, files in os.walk(root / "usr") for f in files]
    assert left == [] and not (root / "lib/systemd/system/gavozum@.service").exists(), left


def test_lintian_finds_nothing_in_the_package(dist):
    assert shutil.which("lintian"), "lintian is missing: make deps installs it"
    # Info tags too; what the package overrides is justified there.
    done = subprocess.run(["lintian", "--info", "--fail-on", "error,warning,info",
                           str(dist["deb"])], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0 and done.stdout == "", done.stdout + done.stderr
