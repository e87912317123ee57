"""Finding the library, and the package's documentation."""

import inspect
import os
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
