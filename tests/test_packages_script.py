"""scripts/packages.sh with stand-in `id`, `apt-get` and `apt-cache`, on a PATH without wrk (so there is
always something to install): where it can install (root with apt) a failed install is told with
apt's words and fails the script, so the browser test cannot become a silent skip; elsewhere it says
why it installs nothing and lets the tests skip."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "packages.sh"

APT_ERROR = "E: Unable to locate package chromium-driver"


def stand_in(directory: Path, name: str, body: str) -> None:
    path = directory / name
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)


@pytest.mark.parametrize("uid, apt, rc, said, installs", [
    ("0", "fails", 1, [APT_ERROR, "packages.sh: could not install"], True),
    ("0", "works", 0, [], True),
    ("1000", "works", 0, ["needs root and apt-get"], False),
])
def test_a_failed_install_is_told_and_fails_where_one_was_possible(tmp_path, uid, apt, rc, said, installs):
    calls = tmp_path / "calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tail").symlink_to(shutil.which("tail"))
    stand_in(bin_dir, "id", f"echo {uid}")
    stand_in(bin_dir, "apt-cache", "exit 100")
    failing = f'echo "{APT_ERROR}" >&2; exit 100' if apt == "fails" else "exit 0"
    stand_in(bin_dir, "apt-get", f'echo "$*" >> "{calls}"; case "$*" in *install*) {failing};; esac')
    done = subprocess.run([shutil.which("bash"), str(SCRIPT)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PATH": str(bin_dir)})
    assert done.returncode == rc, done.stderr
    for text in said:
        assert text in done.stderr, done.stderr
    if not said:
        assert done.stderr == ""
    ran = calls.read_text() if calls.exists() else ""
    assert ("install -y" in ran) == installs, ran
