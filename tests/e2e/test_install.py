"""make install lays out the binaries and the systemd unit under DESTDIR and
PREFIX, and the unit passes systemd-analyze verify."""

import os
import shutil
import subprocess

import pytest

from helpers import ROOT

pytestmark = pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                                reason="systemd-analyze missing (make deps installs it)")


def test_install_layout_and_unit_verifies(tmp_path):
    destdir = tmp_path / "root"
    subprocess.run(["make", "-s", "-C", ROOT, "install", f"DESTDIR={destdir}", "PREFIX=/opt/gz"],
                   check=True, timeout=900, stdout=subprocess.DEVNULL)
    files = sorted(str(p.relative_to(destdir)) for p in destdir.rglob("*") if p.is_file())
    assert files == ["opt/gz/bin/gavozum", "opt/gz/bin/gavozum-check", "opt/gz/bin/gavozum-status",
                     "opt/gz/lib/systemd/system/gavozum@.service"]
    for name in ("gavozum", "gavozum-check", "gavozum-status"):
        assert os.access(destdir / "opt/gz/bin" / name, os.X_OK)
    unit_text = (destdir / "opt/gz/lib/systemd/system/gavozum@.service").read_text()
    assert "ExecStart=/opt/gz/bin/gavozum /zumservice /var/lib/gavozum/%i.json\n" in unit_text

    # systemd-analyze checks that ExecStart names an executable, so verify an
    # instance whose binary path points into DESTDIR.
    unit = tmp_path / "gavozum@office.service"
    unit.write_text(unit_text.replace("/opt/gz/bin/", f"{destdir}/opt/gz/bin/"))
    proc = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "gavozum@office.service" not in proc.stderr, proc.stderr
