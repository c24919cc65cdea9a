#!/usr/bin/python3
"""Release bundles from the Linux and the Windows build (make dist).

    dist.py [--out DIR] [--allow-missing NAME]... LINUX_BUILD WINDOWS_BUILD

Each build folder holds dist-programs.txt (written by CMake): the project's
version, the strip program of that build and where each program of the bundle
is. Writes into DIR (default dist/):

    gavozum-VERSION-linux-x86_64.tar.gz   the Linux programs, README.md, examples/
    gavozum-VERSION-windows-x64.zip       the .exe programs, README.md, examples/
    SHA256SUMS                            the two archives' sums

Each archive holds one folder named as the archive, with a SHA256SUMS of
every other file in it, so that `sha256sum -c SHA256SUMS` checks an unpacked
bundle. The programs are stripped copies; the builds themselves keep their
symbols. VERSION is the project's version, with -gHASH after it when the
sources are a git checkout not at the tag vVERSION (and -dirty when tracked
files differ from it). Entries are sorted and carry the last commit's time,
so the same build gives the same archives.

A program that is no target of a build fails the bundle, unless it is named
with --allow-missing: then it is left out with a warning.
"""

import argparse
import gzip
import hashlib
import os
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


def bundle_files(build, manifest, allow_missing, stage, mtime):
    """(name in the bundle, file on disk, mode) for one build, sorted; the
    programs are stripped copies in stage."""
    files = []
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
        files.append((os.path.basename(path), copy, 0o755))
    files.append(("README.md", os.path.join(ROOT, "README.md"), 0o644))
    for rel in example_files():
        path = os.path.join(ROOT, rel)
        mode = 0o755 if os.stat(path).st_mode & 0o111 else 0o644
        files.append((rel.replace(os.sep, "/"), path, mode))
    return sorted(files)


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


def make(out, linux_build, windows_build, allow_missing):
    linux, windows = read_manifest(linux_build), read_manifest(windows_build)
    if linux["version"] != windows["version"]:
        raise DistError(f"the builds disagree on the version: {linux['version']} and "
                        f"{windows['version']} (configure both again)")
    version = full_version(linux["version"])
    mtime = source_time()
    os.makedirs(out, exist_ok=True)
    made = []
    with tempfile.TemporaryDirectory(prefix="dist-") as stage:
        for build, manifest, kind, write, ext in (
                (linux_build, linux, "linux-x86_64", write_tar_gz, ".tar.gz"),
                (windows_build, windows, "windows-x64", write_zip, ".zip")):
            top = f"gavozum-{version}-{kind}"
            own = os.path.join(stage, kind)
            os.mkdir(own)
            files = with_sums(bundle_files(build, manifest, allow_missing, own, mtime), own)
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
    for name in made + ["SHA256SUMS"]:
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
