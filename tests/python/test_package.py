"""The package as users get it: installed by `make install`, and by pip from python/; each
imports and fills from a folder outside the source tree, then goes away cleanly."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ["VARAVODEDEDOR_BUILD"])

USE = textwrap.dedent("""
    import os, sys, numpy, varavodededor as vv
    print(vv.__version__, vv.__file__, vv.library_path())
    # Type checkers take the hints only from a package marked as typed.
    assert os.path.exists(os.path.join(os.path.dirname(vv.__file__), "py.typed"))
    name = os.path.join(sys.argv[1], "s")
    vv.create(name, 8, "uint16")
    with vv.Filler(name, "exclusive") as f:
        outside = f.fill(numpy.array([0, 3, 3, 7, 8]))
    print(outside, vv.read(name).counts.tolist())
""")


def run_outside(python, tmp, env):
    """Runs USE with python in a folder outside the source tree; its two lines, split."""
    work = tmp / "work"
    work.mkdir()
    out = subprocess.run([str(python), "-c", USE, str(work)], cwd=work, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    assert second == "1 [1, 0, 0, 2, 0, 0, 0, 1]"
    return first.split()


def clean_env():
    """The environment without the test's own paths, and as users run Python: imports leave
    bytecode behind, which uninstalling must remove too."""
    drop = ("PYTHONPATH", "VARAVODEDEDOR_LIBRARY", "LD_LIBRARY_PATH", "PYTHONDONTWRITEBYTECODE")
    return {k: v for k, v in os.environ.items() if k not in drop}


def test_make_install_then_uninstall(tmp):
    prefix = tmp / "prefix"
    manifest = BUILD / "install_manifest.txt"
    saved = manifest.read_bytes() if manifest.exists() else None  # the user's own install
    try:
        env = clean_env()
        env["DESTDIR"] = ""
        done = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                              env=env, capture_output=True, text=True, check=True)
        packages = list(prefix.glob("lib/python3*/*-packages/varavodededor"))
        assert len(packages) == 1
        assert "Python package: %s" % packages[0] in done.stdout
        env["PYTHONPATH"] = str(packages[0].parent)
        # The library of the package's own prefix comes before the one the variable names.
        env["VARAVODEDEDOR_LIBRARY"] = str(BUILD / "libvaravodededor.so.1")
        version, module, library = run_outside(sys.executable, tmp, env)
        assert version == "1.0" and module.startswith(str(packages[0]))
        assert library == str(prefix / "lib" / "libvaravodededor.so.1")
        subprocess.run(["make", "-s", "-C", str(SOURCE), "uninstall", "BUILD_DIR=%s" % BUILD],
                       env=env, capture_output=True, check=True)
        assert list(prefix.rglob("*")) == []
    finally:
        if saved is None:
            manifest.unlink(missing_ok=True)
        else:
            manifest.write_bytes(saved)


def test_pip_install_into_a_venv(tmp):
    for module in ("ensurepip", "setuptools", "wheel"):  # Debian: python3-venv, -setuptools, -wheel
        pytest.importorskip(module, reason="pip cannot build and install without " + module)
    # pip builds in the folder it is given: a copy keeps the source tree clean.
    src = tmp / "src"
    shutil.copytree(SOURCE / "python", src, ignore=shutil.ignore_patterns("__pycache__"))
    venv = tmp / "venv"
    env = clean_env()
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   env=env, check=True, timeout=120)
    pip = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                          "--no-index", str(src)], env=env, capture_output=True, text=True,
                         timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    env["VARAVODEDEDOR_LIBRARY"] = str(BUILD / "libvaravodededor.so.1")
    version, module, library = run_outside(venv / "bin" / "python", tmp, env)
    assert version == "1.0" and module.startswith(str(venv / "lib"))
    assert library == env["VARAVODEDEDOR_LIBRARY"]
