#!/usr/bin/python3
"""Release bundles from the Linux and the Windows build (make dist).

    dist.py [--out DIR] [--allow-missing NAME]... LINUX_BUILD WINDOWS_BUILD

Each build folder holds dist-programs.txt (written by CMake): the project's
version, the strip program of that build and where each program of the bundle
is. Writes into DIR (default dist/):

    gavozum-VERSION-linux-x86_64.tar.gz   the Linux programs, README.md, examples/
    gavozum-VERSION-windows-x64.zip       the .exe programs, README.md, examples/
                                          but the systemd unit and the demo
    gavozum_DEBVERSION_ARCH.deb           the Linux programs as a Debian package
    SHA256SUMS                            the three files' sums

Each archive holds one folder named as the archive, with a SHA256SUMS of
every other file in it, so that `sha256sum -c SHA256SUMS` checks an unpacked
bundle. Each archive's README.md is the project's with one section added
before its first: in the zip how to install from it on Windows, in the
tarball which library versions the programs need (read from the programs).
The programs are stripped copies; the builds themselves keep their
symbols. VERSION is the project's version, with -gHASH after it when the
sources are a git checkout not at the tag vVERSION (and -dirty when tracked
files differ from it); DEBVERSION is the same with + for - and the package
revision -1. Entries are sorted and carry the last commit's time, so the
same build gives the same archives.

The package's dependencies are dpkg-shlibdeps' reading of what the programs
link; dpkg-deb builds it, owned by root. Its man pages are docs/man/, its
copyright file and lintian overrides cmake/debian/.

A program that is no target of a build fails the bundle, unless it is named
with --allow-missing: then it is left out with a warning.
"""

import argparse
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class DistError(Exception):
    pass


def read_manifest(build):
    path = os.path.join(build, "dist-programs.txt")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise DistError(f"{path}: {e.strerror} (configure the build first)") from e
    manifest = {"version": None, "strip": None, "programs": []}
    for line in lines:
        key, _, rest = line.partition(" ")
        if key in ("version", "strip"):
            manifest[key] = rest.strip()
        elif key == "program":
            name, _, where = rest.partition(" ")
            manifest["programs"].append((name, None if where == "-" else where))
    if not manifest["version"]:
        raise DistError(f"{path}: no version")
    return manifest


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def in_git_checkout():
    try:
        return git("rev-parse", "--is-inside-work-tree").stdout.strip() == "true"
    except OSError:
        return False


def full_version(version):
    if not in_git_checkout():
        return version
    dirty = git("diff-index", "--quiet", "HEAD", "--").returncode != 0
    suffix = "-dirty" if dirty else ""
    if git("describe", "--tags", "--exact-match", "--match", f"v{version}", "HEAD").returncode == 0:
        return version + suffix
    short = git("rev-parse", "--short=10", "HEAD").stdout.strip()
    return f"{version}-g{short}{suffix}"


def source_time():
    """The last commit's time, or SOURCE_DATE_EPOCH's, for every entry."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    if in_git_checkout():
        out = git("log", "-1", "--format=%ct").stdout.strip()
        if out.isdigit():
            return int(out)
    return 315532800  # 1980-01-01, the earliest time a zip entry can carry


def example_files():
    """examples/ as the sources hold it: the tracked files of a checkout
    (never a log or a cache a demo run left there), else the whole folder."""
    if in_git_checkout():
        out = git("ls-files", "-z", "--", "examples").stdout
        names = [n for n in out.split("\0") if n]
        if names:
            return sorted(names)
    names = []
    for folder, dirs, files in os.walk(os.path.join(ROOT, "examples")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        names += [os.path.relpath(os.path.join(folder, f), ROOT) for f in files]
    return sorted(names)


# The Windows bundle leaves out what only Linux runs: the systemd unit, and
# the demo (a shell script, with the configuration and the relay node it runs).
LINUX_ONLY_EXAMPLES = {"examples/gavozum@.service", "examples/run-demo.sh",
                       "examples/demo.json", "examples/demo_node.py"}


def stripped_programs(build, manifest, allow_missing, stage, mtime):
    """(file name, stripped copy in stage) for each program of a build."""
    programs = []
    for name, path in manifest["programs"]:
        if path is None:
            if name in allow_missing:
                print(f"dist: warning: {name} is not a target of the build in {build};"
                      " the bundle leaves it out",
                      file=sys.stderr)
                continue
            raise DistError(f"{name} is not a target of the build in {build}")
        if not os.path.isfile(path):
            raise DistError(f"{path}: not built")
        if not manifest["strip"]:
            raise DistError("the build names no strip program")
        copy = os.path.join(stage, os.path.basename(path))
        shutil.copyfile(path, copy)
        # A PE file's header carries the time it was written, unless
        # SOURCE_DATE_EPOCH gives one.
        done = subprocess.run([manifest["strip"], copy], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True,
                              env=dict(os.environ, SOURCE_DATE_EPOCH=str(mtime)))
        if done.returncode != 0:
            raise DistError(f"{manifest['strip']} {path} failed: {done.stderr.strip()}")
        programs.append((os.path.basename(path), copy))
    return programs


def bundle_files(programs, readme, kind):
    """(name in the bundle, file on disk, mode) for one build, sorted."""
    files = [(name, path, 0o755) for name, path in programs]
    files.append(("README.md", readme, 0o644))
    for rel in example_files():
        if kind == "windows" and rel.replace(os.sep, "/") in LINUX_ONLY_EXAMPLES:
            continue
        path = os.path.join(ROOT, rel)
        mode = 0o755 if os.stat(path).st_mode & 0o111 else 0o644
        files.append((rel.replace(os.sep, "/"), path, mode))
    return sorted(files)


def with_section(readme, section):
    """The README with a section put before its first second-level heading."""
    at = readme.find("\n## ")
    at = len(readme) if at < 0 else at + 1
    return readme[:at] + section + "\n" + readme[at:]


RIGHTS_HEADING = "### File rights of the configuration"


def readme_icacls_lines(readme):
    """The commands that lock a configuration folder, as the README's section
    on the configuration's file rights gives them."""
    start = readme.find("\n" + RIGHTS_HEADING + "\n")
    end = re.compile(r"^#", re.M).search(readme, start + len(RIGHTS_HEADING) + 2)
    section = readme[start:end.start() if end else len(readme)] if start >= 0 else ""
    lines = [line.strip() for line in section.splitlines() if line.startswith("    icacls ")]
    if not lines:
        raise DistError(f"README.md: no icacls commands under \"{RIGHTS_HEADING}\"")
    return lines


def windows_section(readme):
    lock = "\n".join("    " + line for line in readme_icacls_lines(readme))
    return f"""## Install on Windows

This folder holds the three programs; `examples\\office.json` is a
configuration to start from. From an administrator's prompt in this folder
(`gavozum.exe` asks for elevation itself; it shows nothing on success and an
error box on failure; the other two are console programs):

    mkdir "C:\\Program Files\\Gavo-Client"
    copy gavozum.exe "C:\\Program Files\\Gavo-Client\\"
    copy gavozum-check.exe "C:\\Program Files\\Gavo-Client\\"
    copy gavozum-status.exe "C:\\Program Files\\Gavo-Client\\"
    mkdir C:\\cfg
    copy examples\\office.json C:\\cfg\\office.json
    notepad C:\\cfg\\office.json

Lock the configuration folder to Local System and Administrators (see "File
rights of the configuration" below):

{lock}

Check the configuration, install and start the service `GavoZum$office`,
read its status and its log:

    cd /d "C:\\Program Files\\Gavo-Client"
    gavozum-check.exe C:\\cfg\\office.json
    gavozum.exe /installzumservice C:\\cfg\\office.json
    gavozum-status.exe C:\\cfg
    gavozum.exe /dumplog C:\\cfg %TEMP%\\office-log.txt

To stop and remove the service (the configuration folder stays):

    gavozum.exe /uninstallzumservice office
"""


# What each shared library is part of, for the reader of the Linux bundle.
LIBRARY_NAMES = {"libc.so.6": "glibc", "libstdc++.so.6": "GCC's C++ library",
                 "libgcc_s.so.1": "GCC's support library", "libssl.so.3": "OpenSSL",
                 "libcrypto.so.3": "OpenSSL", "libm.so.6": "glibc"}
# Symbol versions that are the release of the library that brought them.
RELEASE_VERSIONS = {"GLIBC": "glibc", "OPENSSL": "OpenSSL"}


def linked_libraries(programs):
    """{library: {"programs": [name...], "versions": {prefix: (number...)}}}:
    the shared libraries the programs load (NEEDED) and the highest symbol
    version each program asks of them, read by objdump."""
    libraries = {}
    for name, path in programs:
        done = subprocess.run(["objdump", "-p", path], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise DistError(f"objdump -p {path} failed: {done.stderr.strip()}")
        library = None
        for line in done.stdout.splitlines():
            needed = re.match(r"\s+NEEDED\s+(\S+)$", line)
            if needed:
                entry = libraries.setdefault(needed.group(1), {"programs": [], "versions": {}})
                entry["programs"].append(name)
                continue
            required = re.match(r"\s+required from (\S+):$", line)
            if required:
                library = required.group(1)
                continue
            version = re.match(r"\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ ([A-Z]+)_([0-9.]+)$", line)
            if version and library:
                versions = libraries.setdefault(
                    library, {"programs": [], "versions": {}})["versions"]
                number = tuple(int(n) for n in version.group(2).split("."))
                prefix = version.group(1)
                versions[prefix] = max(versions.get(prefix, number), number)
    return libraries


def linux_section(programs, depends, deb_name):
    rows = []
    everyone = sorted(name for name, _ in programs)
    for library, entry in sorted(linked_libraries(programs).items()):
        versions = []
        for prefix, number in sorted(entry["versions"].items()):
            text = ".".join(map(str, number))
            release = RELEASE_VERSIONS.get(prefix)
            versions.append(f"`{prefix}_{text}`" +
                            (f" ({release} {text} or later)" if release else ""))
        users = sorted(entry["programs"])
        rows.append(f"| `{library}` | {LIBRARY_NAMES.get(library, '')} | "
                    f"{', '.join(versions) or '-'} | "
                    f"{'all' if users == everyone else ', '.join(users)} |")
    table = "\n".join(rows)
    return f"""## What the Linux programs need

The programs of this folder are x86_64 Linux programs that load these shared
libraries; the symbol versions are the highest that the programs ask of each,
read from the programs when the bundle was made:

| Library | Part of | Highest symbol version | Needed by |
|---|---|---|---|
{table}

`ldd ./gavozum` names any that a machine lacks. On Debian, the package
made beside this archive, `{deb_name}`, holds the same programs
and depends on `{depends}`.
"""


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sums_text(entries):
    """sha256sum's own form: hex digest, two spaces, name."""
    return "".join(f"{digest}  {name}\n" for name, digest in entries)


def with_sums(files, stage):
    sums = os.path.join(stage, "SHA256SUMS")
    with open(sums, "w", encoding="utf-8", newline="\n") as f:
        f.write(sums_text([(name, sha256(path)) for name, path, _ in files]))
    return sorted(files + [("SHA256SUMS", sums, 0o644)])


def write_tar_gz(target, top, files, mtime):
    with open(target, "wb") as raw, \
         gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=mtime) as gz, \
         tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        folders = {top}
        for name, _, _ in files:
            parts = name.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                folders.add(top + "/" + "/".join(parts[:i]))
        entries = [(f, None, 0o755) for f in folders]
        entries += [(top + "/" + name, path, mode) for name, path, mode in files]
        for name, path, mode in sorted(entries):
            info = tarfile.TarInfo(name)
            info.mtime, info.mode, info.uid, info.gid = mtime, mode, 0, 0
            info.uname = info.gname = "root"
            if path is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
                continue
            info.size = os.path.getsize(path)
            with open(path, "rb") as f:
                tar.addfile(info, f)


def write_zip(target, top, files, mtime):
    stamp = time.gmtime(max(mtime, 315532800))[:6]
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for name, path, mode in files:
            info = zipfile.ZipInfo(top + "/" + name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = (0o100000 | mode) << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read())


MAINTAINER = "Gavo Zum maintainers <maintainers@users.noreply.c-seed-cb0f48ee.example>"
DESCRIPTION = """\
forwards local ports through a chain of relay nodes
 Gavo Zum opens one listener per endpoint of a JSON configuration (TCP, UDP,
 or TCP whose outbound leg is TLS) and relays every connection or datagram
 flow to the endpoint's next hop, with a small route header in front that
 names the client, the final endpoint and each relay node.
 .
 The package holds the service (gavozum, one instance of the systemd unit
 gavozum@NAME per configuration /var/lib/gavozum/NAME.json), its
 configuration check (gavozum-check) and its live status reader
 (gavozum-status)."""
MAN_PAGES = os.path.join(ROOT, "docs", "man")
DEBIAN_FILES = os.path.join(ROOT, "cmake", "debian")


def deb_version(version):
    """A Debian version of the bundles' one: 0.0.1-gHASH-dirty becomes
    0.0.1+gHASH+dirty-1, which sorts after the release 0.0.1-1."""
    return version.replace("-", "+") + "-1"


def run_tool(args, **kwargs):
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              **kwargs)
    except OSError as e:
        raise DistError(f"{args[0]}: {e.strerror} (make deps installs it)") from e
    if done.returncode != 0:
        raise DistError(f"{' '.join(args[:2])} failed: {(done.stderr or done.stdout).strip()}")
    return done.stdout


def write_gzip(target, data):
    """gzip -9n: no name and no time in the header."""
    with open(target, "wb") as raw, \
         gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as gz:
        gz.write(data)


def shlibs_depends(work, package_root):
    """dpkg-shlibdeps' Depends for the programs under package_root; it wants
    the control file of a source tree, so work/debian/control is one."""
    with open(os.path.join(work, "debian", "control"), "w", encoding="utf-8") as f:
        f.write("Source: gavozum\n\nPackage: gavozum\nArchitecture: any\n")
    programs = [os.path.join(package_root, "usr", "bin", n)
                for n in sorted(os.listdir(os.path.join(package_root, "usr", "bin")))]
    out = run_tool(["dpkg-shlibdeps", "-O", *[f"-e{p}" for p in programs]], cwd=work)
    for line in out.splitlines():
        if line.startswith("shlibs:Depends="):
            return line.partition("=")[2].strip()
    raise DistError(f"dpkg-shlibdeps gave no dependencies: {out.strip()}")


def installed_size(package_root):
    """In KiB as dpkg-gencontrol counts: each file rounded up, one for each
    folder."""
    total = 0
    for folder, dirs, files in os.walk(package_root):
        if folder == package_root:
            dirs.remove("DEBIAN")
        total += len(dirs)
        total += sum((os.path.getsize(os.path.join(folder, f)) + 1023) // 1024 for f in files)
    return max(total, 1)


def write_deb(out, version, programs, mtime):
    """Builds the package from the stripped Linux programs; gives its path."""
    arch = run_tool(["dpkg", "--print-architecture"]).strip()
    debver = deb_version(version)
    target = os.path.join(out, f"gavozum_{debver}_{arch}.deb")
    with tempfile.TemporaryDirectory(prefix="deb-") as work:
        root = os.path.join(work, "debian", "gavozum")
        doc = os.path.join(root, "usr", "share", "doc", "gavozum")
        for folder in ("DEBIAN", "usr/bin", "lib/systemd/system", "usr/share/doc/gavozum",
                       "usr/share/man/man1", "usr/share/lintian/overrides"):
            os.makedirs(os.path.join(root, folder))
        for name, path in programs:
            shutil.copyfile(path, os.path.join(root, "usr", "bin", name))
            os.chmod(os.path.join(root, "usr", "bin", name), 0o755)
        with open(os.path.join(ROOT, "examples", "gavozum@.service"), encoding="utf-8") as f:
            unit = f.read().replace("/usr/local/bin/", "/usr/bin/")
        with open(os.path.join(root, "lib", "systemd", "system", "gavozum@.service"), "w",
                  encoding="utf-8") as f:
            f.write(unit)
        with open(os.path.join(ROOT, "README.md"), "rb") as f:
            write_gzip(os.path.join(doc, "README.md.gz"), f.read())
        shutil.copyfile(os.path.join(DEBIAN_FILES, "copyright"), os.path.join(doc, "copyright"))
        shutil.copyfile(os.path.join(DEBIAN_FILES, "lintian-overrides"),
                        os.path.join(root, "usr", "share", "lintian", "overrides", "gavozum"))
        when = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(mtime))
        changelog = (f"gavozum ({debver}) unstable; urgency=medium\n\n"
                     f"  * Built from the sources of version {version}.\n\n"
                     f" -- {MAINTAINER}  {when}\n")
        write_gzip(os.path.join(doc, "changelog.Debian.gz"), changelog.encode())
        for name, _ in programs:
            with open(os.path.join(MAN_PAGES, name + ".1"), "rb") as f:
                write_gzip(os.path.join(root, "usr", "share", "man", "man1", name + ".1.gz"),
                           f.read())
        depends = shlibs_depends(work, root)
        sums = []
        for folder, dirs, files in sorted(os.walk(root)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if not rel.startswith("DEBIAN" + os.sep):
                    with open(path, "rb") as f:
                        sums.append(f"{hashlib.md5(f.read()).hexdigest()}  {rel}\n")
        with open(os.path.join(root, "DEBIAN", "md5sums"), "w", encoding="utf-8") as f:
            f.write("".join(sums))
        control = (f"Package: gavozum\nVersion: {debver}\nArchitecture: {arch}\n"
                   f"Maintainer: {MAINTAINER}\nInstalled-Size: {installed_size(root)}\n"
                   f"Depends: {depends}\nSection: net\nPriority: optional\n"
                   f"Description: {DESCRIPTION}\n")
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write(control)
        for folder, dirs, files in os.walk(root):
            os.chmod(folder, 0o755)
            for name in files:
                path = os.path.join(folder, name)
                if not folder.endswith(os.path.join("usr", "bin")):
                    os.chmod(path, 0o644)
                os.utime(path, (mtime, mtime))
            os.utime(folder, (mtime, mtime))
        partial = target + ".partial"
        run_tool(["dpkg-deb", "--root-owner-group", "--build", root, partial],
                 env=dict(os.environ, SOURCE_DATE_EPOCH=str(mtime)))
        os.replace(partial, target)
    return target, depends


def make(out, linux_build, windows_build, allow_missing):
    linux, windows = read_manifest(linux_build), read_manifest(windows_build)
    if linux["version"] != windows["version"]:
        raise DistError(f"the builds disagree on the version: {linux['version']} and "
                        f"{windows['version']} (configure both again)")
    version = full_version(linux["version"])
    mtime = source_time()
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    made = []
    with tempfile.TemporaryDirectory(prefix="dist-") as stage:
        built = {}
        for build, manifest, kind in ((linux_build, linux, "linux"),
                                      (windows_build, windows, "windows")):
            own = os.path.join(stage, kind)
            os.mkdir(own)
            built[kind] = stripped_programs(build, manifest, allow_missing, own, mtime)
        deb, depends = write_deb(out, version, built["linux"], mtime)
        made.append(os.path.basename(deb))
        sections = {"linux": linux_section(built["linux"], depends, os.path.basename(deb)),
                    "windows": windows_section(readme)}
        for kind, suffix, write, ext in (("linux", "linux-x86_64", write_tar_gz, ".tar.gz"),
                                         ("windows", "windows-x64", write_zip, ".zip")):
            top = f"gavozum-{version}-{suffix}"
            own = os.path.join(stage, kind)
            copy = os.path.join(own, "README.md")
            with open(copy, "w", encoding="utf-8", newline="\n") as f:
                f.write(with_section(readme, sections[kind]))
            files = with_sums(bundle_files(built[kind], copy, kind), own)
            target = os.path.join(out, top + ext)
            # Written beside the target and renamed: no half archive under its name.
            partial = target + ".partial"
            write(partial, top, files, mtime)
            os.replace(partial, target)
            made.append(os.path.basename(target))
    sums = os.path.join(out, "SHA256SUMS")
    with open(sums + ".partial", "w", encoding="utf-8", newline="\n") as f:
        f.write(sums_text([(name, sha256(os.path.join(out, name))) for name in sorted(made)]))
    os.replace(sums + ".partial", sums)
    for name in sorted(made) + ["SHA256SUMS"]:
        print(os.path.join(out, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "dist"))
    parser.add_argument("--allow-missing", action="append", default=[], metavar="NAME")
    parser.add_argument("linux_build")
    parser.add_argument("windows_build")
    args = parser.parse_args()
    try:
        make(args.out, args.linux_build, args.windows_build, set(args.allow_missing))
    except DistError as e:
        print(f"dist: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
