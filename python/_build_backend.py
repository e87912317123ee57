"""The package's build backend: setuptools', run on a copy of this folder.

pip builds in the source folder itself, and setuptools writes build/ and
ombrix.egg-info/ there while it builds. Building a copy in a temporary folder
leaves the source tree as it was, so that a read-only checkout installs too
(pip install ./python). An editable install is the source folder by nature
and is left to setuptools as it is.
"""

import contextlib
import os
import shutil
import tempfile

from setuptools import build_meta as _setuptools

_SOURCE = os.path.dirname(os.path.abspath(__file__))
# What a build or a test run may have left in the source folder, and the
# tests, which no package carries.
_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "tests")


@contextlib.contextmanager
def _in_a_copy():
    with tempfile.TemporaryDirectory(prefix="ombrix-build-") as scratch:
        copy = os.path.join(scratch, "ombrix")
        shutil.copytree(_SOURCE, copy, ignore=_LEFT_OUT)
        before = os.getcwd()
        os.chdir(copy)
        try:
            yield
        finally:
            os.chdir(before)


def _absolute(path):
    return None if path is None else os.path.abspath(path)


def get_requires_for_build_wheel(config_settings=None):
    with _in_a_copy():
        return _setuptools.get_requires_for_build_wheel(config_settings)


def get_requires_for_build_sdist(config_settings=None):
    with _in_a_copy():
        return _setuptools.get_requires_for_build_sdist(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    metadata_directory = _absolute(metadata_directory)
    with _in_a_copy():
        return _setuptools.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_directory, metadata_directory = _absolute(wheel_directory), _absolute(metadata_directory)
    with _in_a_copy():
        return _setuptools.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    sdist_directory = _absolute(sdist_directory)
    with _in_a_copy():
        return _setuptools.build_sdist(sdist_directory, config_settings)


# An editable install points into the source folder itself.
if hasattr(_setuptools, "build_editable"):
    get_requires_for_build_editable = _setuptools.get_requires_for_build_editable
    prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable
    build_editable = _setuptools.build_editable
