"""Setups: a value for every instrument parameter, and setup files."""

import collections.abc
import ctypes

from . import _core
from ._errors import OmbrixFileError

_lib = _core.lib


class Setup(collections.abc.Mapping):
    """A value for every instrument parameter, by its vocabulary name.

    A Setup is a mapping from the names ("period1", "delayA", "sourceB", ...)
    to values in the package's units: times in seconds (float), switches as
    bool, choices by name (str; None where an instrument's mode register held
    no valid code). Names match without regard to case; iteration follows the
    library's table.

            s = ombrix.Setup()                   # the safe setup: nothing runs
            s["delayA"] = 1.5e-6                 # seconds
            s["sourceA"] = "ext1-rise"
            s["durationA"] = "200ns"             # text as the command line takes it
            s.save("beamline.ini")
            gen.apply(ombrix.Setup.load("beamline.ini"))

    A new Setup is the safe one: both generators and both external inputs
    off, every channel with source "off" and output "pulse-high" (it rests
    low), times at their defaults (see ombrix.parameters). Setting a value
    checks it against its limits (ValueError naming the parameter and the
    range; the setup keeps its old value). Setup files are settings files
    holding only the sections Auto, DeadTime and ChannelA..ChannelE, read
    strictly (see load).

    A Setup may be used from one thread at a time.
    """

    __slots__ = ("_pointer",)

    def __init__(self):
        """The safe setup: nothing runs, every output rests low."""
        self._pointer = _adopt(_lib.ombrix_setup_new())

    @classmethod
    def _wrap(cls, pointer):
        setup = cls.__new__(cls)
        setup._pointer = pointer
        return setup

    @classmethod
    def load(cls, path):
        """Reads a setup file. Parameters the file does not name take their safe
        values.

        The file is read strictly: OmbrixFileError (an OSError), naming the file
        and the line, when it cannot be read, holds an unknown section or key, a
        key twice, a line that is no setting, a value that does not convert or
        lies outside its limits, or names no parameter at all.
        """
        pointer = _lib.ombrix_setup_load(_core.encode_path(path, "a setup file"))
        if not pointer:
            raise OmbrixFileError(_core.thread_error())
        return cls._wrap(pointer)

    def save(self, path):
        """Writes the setup to a setup file, atomically: a failed save leaves an
        existing file whole. Raises OmbrixFileError (an OSError) saying why, and
        ValueError, writing nothing, for a value outside its limits (see
        validate)."""
        _core.check(_lib.ombrix_setup_save(self._pointer, _core.encode_path(path, "a setup file")))

    def copy(self):
        """An independent copy of this setup."""
        return Setup._wrap(_adopt(_lib.ombrix_setup_copy(self._pointer)))

    def validate(self):
        """Raises ValueError naming the first value outside its limits (a setup
        read back from an instrument may hold such values); returns None when
        every value is valid."""
        _core.check(_lib.ombrix_setup_validate(self._pointer))

    def __getitem__(self, name):
        """The value of parameter `name` (KeyError when there is none)."""
        parameter = _core.find(name)
        value = ctypes.c_double()
        _core.check(_lib.ombrix_setup_get(self._pointer, parameter.key, ctypes.byref(value)))
        return parameter.from_library(value.value)

    def __setitem__(self, name, value):
        """Sets parameter `name` after checking its limits: ValueError naming the
        parameter and its range when it is outside, TypeError for a value of the
        wrong type, KeyError for an unknown name."""
        parameter = _core.find(name)
        number = _core.parse(parameter, value) if isinstance(value, str) else parameter.to_library(value)
        _core.check(_lib.ombrix_setup_set(self._pointer, parameter.key, number), parameter)

    def __iter__(self):
        """The parameter names, in the library's table order."""
        return iter([parameter.name for parameter in _core.table])

    def __len__(self):
        """How many parameters a setup holds."""
        return len(_core.table)

    def __repr__(self):
        return "ombrix.Setup(%r)" % dict(self.items())

    def __del__(self, free=_lib.ombrix_setup_free):
        # The default argument keeps the function reachable while the
        # interpreter tears modules down.
        pointer = getattr(self, "_pointer", None)
        if pointer:
            self._pointer = None
            free(pointer)


def _adopt(pointer):
    """A new setup the library handed out; it returns NULL only when out of
    memory."""
    if not pointer:
        raise MemoryError("ombrix: the library could not allocate a setup")
    return pointer


def from_library(pointer):
    """Wraps a setup pointer the caller owns."""
    return Setup._wrap(_adopt(pointer))
