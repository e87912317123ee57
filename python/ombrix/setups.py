"""Named setups, kept in $XDG_CONFIG_HOME/Ombrix/setups (~/.config/Ombrix/setups).

        ombrix.setups.save("night-run", gen.setup)
        ombrix.setups.names()                  # ["night-run"]
        gen.apply(ombrix.setups.load("night-run"))
        ombrix.setups.delete("night-run")

A name is 1 to 64 letters, digits, '-', '_' or '.', not starting with '.';
one holding a NUL character raises ValueError wherever it is given.
The store is shared with every other Ombrix front (the panel, the command
line, the servers): a setup saved here is recalled there by the same name.
"""

from . import _core, _setup
from ._errors import OmbrixFileError

_lib = _core.lib


def _encode(name):
    if not isinstance(name, str):
        raise TypeError("a setup name is a str, not %r" % (name,))
    return _core.encode_text(name, "a setup name")


def names():
    """Every stored setup's name, sorted. OmbrixFileError (an OSError) when
    the store's folder cannot be read."""
    text = _lib.ombrix_store_names()
    if text is None:
        raise OmbrixFileError(_core.thread_error())
    return [name for name in text.decode("utf-8", "replace").split("\n") if name]


def save(name, setup):
    """Stores `setup` (an ombrix.Setup) under `name`, replacing a setup of that
    name atomically. ValueError for a name the store refuses and for a setup
    holding a value outside its limits (one read back from an instrument
    may; nothing is written), OmbrixFileError (an OSError) when the file
    cannot be written."""
    if not isinstance(setup, _setup.Setup):
        raise TypeError("save takes an ombrix.Setup, not %r" % (setup,))
    _core.check(_lib.ombrix_store_save(_encode(name), setup._pointer))


def _missing_or_unreadable(name):
    # The library reports a missing setup and an unreadable file alike; the
    # list of names tells them apart. A name the store refuses names nothing.
    text = _core.thread_error()
    if name in names():
        return OmbrixFileError(text)
    return KeyError(text)


def load(name):
    """The setup stored under `name`, as a new ombrix.Setup. KeyError when there
    is none (a name the store refuses never names one), OmbrixFileError (an
    OSError) when its file cannot be read."""
    pointer = _lib.ombrix_store_load(_encode(name))
    if not pointer:
        raise _missing_or_unreadable(name)
    return _setup.from_library(pointer)


def delete(name):
    """Removes the setup stored under `name`. KeyError when there is none,
    OmbrixFileError (an OSError) when its file cannot be removed."""
    if _lib.ombrix_store_delete(_encode(name)) != 0:
        raise _missing_or_unreadable(name)
