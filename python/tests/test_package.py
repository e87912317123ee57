"""Finding the library, and the package's documentation."""

import inspect
import os
import shutil
import subprocess
import sys

import pytest

import ombrix
from ombrix import _library

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(ombrix.__file__)))


@pytest.mark.parametrize("environ, beside, expected", [
    ({"OMBRIX_LIBRARY": "/opt/x/libombrix.so"}, ["libombrix.so"], ["/opt/x/libombrix.so"]),
    ({}, [], ["libombrix.so.0", "libombrix.so"]),
    ({"OMBRIX_LIBRARY": ""}, ["libombrix.so"], ["{pkg}/libombrix.so", "libombrix.so.0", "libombrix.so"]),
])
def test_library_candidates_in_order(tmp_path, environ, beside, expected):
    for name in beside:
        (tmp_path / name).write_bytes(b"")
    assert _library.candidates(environ, str(tmp_path)) == [e.format(pkg=tmp_path) for e in expected]


def test_a_library_not_found_names_ombrix_library(tmp_path):
    def refuse(path):
        raise OSError("%s: cannot open shared object file" % path)

    with pytest.raises(ImportError, match="set OMBRIX_LIBRARY to its path"):
        _library.load({}, str(tmp_path), refuse)

    # The same from a fresh interpreter, with OMBRIX_LIBRARY naming nothing.
    environ = dict(os.environ, OMBRIX_LIBRARY=str(tmp_path / "libombrix.so"), PYTHONPATH=PACKAGE_ROOT)
    result = subprocess.run([sys.executable, "-c", "import ombrix"], env=environ, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode != 0
    assert "ImportError: ombrix: OMBRIX_LIBRARY=%s cannot be loaded" % (tmp_path / "libombrix.so") in result.stderr


def test_a_library_without_the_functions_is_refused(tmp_path):
    class Empty:
        pass

    with pytest.raises(ImportError, match="lacks ombrix_"):
        _library.load({"OMBRIX_LIBRARY": "/x/libc.so.6"}, str(tmp_path), lambda path: Empty())


def _own_members(item):
    """The public members the package itself defines on a class or module."""
    if inspect.ismodule(item):
        return [(n, v) for n, v in vars(item).items() if inspect.isfunction(v) and v.__module__ == item.__name__]
    return [(n, v) for cls in item.__mro__ if cls.__module__.startswith("ombrix") for n, v in vars(cls).items()]


def test_every_public_name_has_a_docstring():
    missing = []
    for name in ombrix.__all__:
        item = getattr(ombrix, name)
        if not (inspect.isclass(item) or inspect.ismodule(item) or callable(item)):
            continue
        if not inspect.getdoc(item):
            missing.append(name)
        if inspect.isclass(item) or inspect.ismodule(item):
            missing += ["%s.%s" % (name, member) for member, value in _own_members(item)
                        if not member.startswith("_") and not inspect.getdoc(value)]
    assert missing == []
    assert "seconds, 0 s .. 10 s" in inspect.getdoc(ombrix.Channel.delay)


def _tree(root):
    """Every path below `root`, with its size and modification time."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            found[os.path.relpath(path, root)] = (info.st_size, info.st_mtime_ns)
    return found


def _set_writable(root, writable):
    for folder, folders, files in os.walk(root):
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644 if writable else 0o444)
        os.chmod(folder, 0o755 if writable else 0o555)


def test_pip_installs_from_a_read_only_copy(tmp_path):
    """pip builds the package without writing into its source folder: from a
    read-only copy, with Debian's setuptools and nothing from the network.
    Under root, whom permissions do not stop, the tree is compared as well."""
    python = "/usr/bin/python3"
    for probe, package in (["-m", "pip", "--version"], "pip"), (["-c", "import setuptools, wheel"], "setuptools"):
        if subprocess.run([python] + probe, capture_output=True, timeout=60).returncode != 0:
            pytest.skip("%s is not installed for %s (Debian: python3-pip brings pip, setuptools and wheel)"
                        % (package, python))
    source, target = tmp_path / "python", tmp_path / "target"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    before = _tree(source)
    # pip's settings from the environment or a configuration file (an index,
    # a folder of wheels) have no part in it.
    environ = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    environ.update(PIP_CONFIG_FILE=os.devnull, PIP_ROOT_USER_ACTION="ignore", PYTHONDONTWRITEBYTECODE="1",
                   TMPDIR=str(tmp_path))
    _set_writable(source, False)
    try:
        result = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                                 "--no-cache-dir", "--disable-pip-version-check", "--target", str(target),
                                 str(source)], env=environ, capture_output=True, text=True, timeout=300)
    finally:
        _set_writable(source, True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert _tree(source) == before, "the build wrote into the source folder"
    assert [p for p in os.listdir(tmp_path) if p.startswith("ombrix-build-")] == [], "the build's copy is left"

    installed = subprocess.run([python, "-c", "import ombrix; print(ombrix.__file__, ombrix.__version__)"],
                               env=dict(environ, PYTHONPATH=str(target)), capture_output=True, text=True, timeout=60)
    assert installed.returncode == 0, installed.stderr
    assert installed.stdout.split() == [str(target / "ombrix" / "__init__.py"), "1.0.0"]
