"""The loaded library and its parameter table, shared by the package's
modules: loaded once, at import."""

import ctypes
import os

from . import _library, _parameters
from ._errors import OmbrixFileError, error_for

lib = _library.load()
table = tuple(_parameters.read_table(lib))
_by_name = {parameter.name.lower(): parameter for parameter in table}


def find(name):
    """The parameter called `name` (any case); KeyError naming the parameters
    when there is none."""
    try:
        return _by_name[name.lower()]
    except (KeyError, AttributeError):
        raise KeyError("no parameter named %r; the parameters are %s" %
                       (name, ", ".join(p.name for p in table))) from None


def thread_error():
    """The library's text of this thread's last failure without a handle."""
    return _library.text(lib.ombrix_error())


def thread_code():
    """The library's code of this thread's last failure without a handle."""
    return lib.ombrix_error_code()


def check(code, parameter=None):
    """Raises the exception for a failed call without a handle (on a value of
    `parameter`, when given)."""
    if code != _library.OK:
        raise error_for(code, thread_error(), parameter)


def parse(parameter, text):
    """The library's number for a value given as text ("1.5us", "on",
    "ext1-rise"); ValueError with the library's reason when it is not one."""
    value = ctypes.c_double()
    check(lib.ombrix_parse_value(parameter.index, encode_text(text, "a value of " + parameter.name),
                                 ctypes.byref(value)))
    return value.value


def _whole(encoded, given, what, error):
    # The library takes texts as C strings: a NUL would end one early, and the
    # library would act on what comes before it ("keepme\0../x" as "keepme").
    if b"\0" in encoded:
        raise error("%s holds a NUL character: %r" % (what, given))
    return encoded


def encode_text(text, what):
    """A name or value text (str) as the library takes it; ValueError saying
    that `what` ("a setup name") holds a NUL character when it does."""
    return _whole(text.encode(), text, what, ValueError)


def encode_path(path, what, error=OmbrixFileError):
    """A path (str, bytes or os.PathLike) as the library takes it; `error`
    (OmbrixFileError unless given) saying that `what` ("a setup file") holds a
    NUL character when it does."""
    return _whole(os.fsencode(path), path, what, error)
