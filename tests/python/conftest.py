"""Helpers shared by the Python suites: running Tcl against the package, temporary folders."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest


def tcl(script):
    """Runs a Tcl script with the package loaded (from the build folder the tests name) and
    returns its standard output."""
    env = dict(os.environ)
    if env.get("VORN_PRELOAD"):
        env["LD_PRELOAD"] = env["VORN_PRELOAD"]
    prologue = ""
    if env.get("VARAVODEDEDOR_BUILD"):
        prologue = "set auto_path [linsert $auto_path 0 {%s}]\n" % env["VARAVODEDEDOR_BUILD"]
    out = subprocess.run([env.get("VORN_TCLSH", "tclsh")],
                         input=prologue + "package require VaraVodEdedor\n" + script,
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def tmp(request):
    """A fresh folder, removed afterwards."""
    path = Path(tempfile.mkdtemp(prefix="vorn-py."))
    yield path
    shutil.rmtree(path, ignore_errors=True)
