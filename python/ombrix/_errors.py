"""The package's exceptions and how the library's result codes map to them.

Callers tell failures apart by class or by the ``code`` attribute (the
library's result code, see ombrix_handle.h), never by the text: the text is
for people and may change.
"""

from . import _library


class OmbrixError(Exception):
    """The instrument refused a request or did not answer, a port could not be
    opened, or a Generator was used after it was closed.

    The text is the library's own, for example "Tx data error: device busy.".
    ``code`` is the library's result code (a negative number: -3 the instrument
    refused for another reason, -5 not ready, ... as the subclasses say), or
    None for a failure this package found itself (a closed Generator).
    """

    _code = None

    @property
    def code(self):
        """The library's result code of the failure (ombrix_handle.h), or None
        for a failure this package found itself."""
        return self._code


class OmbrixNotReadyError(OmbrixError):
    """The instrument has no FPGA image: its registers take nothing until one
    is loaded (Generator.load_fpga). ``code`` is -5."""

    _code = _library.ENOTREADY


class OmbrixBusyError(OmbrixError):
    """The instrument said it is busy and did not carry the request out; it
    may be tried again. ``code`` is -6."""

    _code = _library.EBUSY


class OmbrixNoReplyError(OmbrixError):
    """The instrument did not answer (or its port went away); the next call
    tries to reconnect. ``code`` is -7."""

    _code = _library.ENOREPLY


class OmbrixPortBusyError(OmbrixError):
    """The port is held by another program (or another Generator); the text
    names the process where the system tells. ``code`` is -8."""

    _code = _library.EPORTBUSY


class OmbrixNoDeviceError(OmbrixError):
    """There is no such device (``code`` -9), or the path names something that
    is no serial device (``code`` -10)."""

    _code = _library.ENODEV


class OmbrixFileError(OmbrixError, OSError):
    """A setup file or FPGA image could not be read or written, or a setup file
    was refused (the text names the file and the line).

    It is both an OmbrixError and an OSError, so either ``except`` catches it;
    the text names the file and says why. ``code`` is -4.
    """

    _code = _library.EFILE


_BY_CODE = {
    _library.ENOTREADY: OmbrixNotReadyError,
    _library.EBUSY: OmbrixBusyError,
    _library.ENOREPLY: OmbrixNoReplyError,
    _library.EPORTBUSY: OmbrixPortBusyError,
    _library.ENODEV: OmbrixNoDeviceError,
    _library.ENOTSERIAL: OmbrixNoDeviceError,
    _library.EFILE: OmbrixFileError,
}


def _with_code(error, code):
    if isinstance(error, OmbrixError):
        error._code = code
    else:
        error.code = code
    return error


def error_for(code, text, parameter=None):
    """The exception for a failed call's result code and the library's text.

    Out of limits and unparsable values are ValueError: the library checked
    them and sent nothing (a lone source or output that the instrument's
    register cannot keep is one). The library states limits in its own unit,
    so for a value of `parameter` out of its limits the text adds them in
    this package's. Names are resolved before the library is called, so an
    invalid argument here is a value the library could not take. The
    exception's ``code`` is `code`.
    """
    if code == _library.ERANGE and parameter is not None:
        return _with_code(ValueError("%s (%s takes %s)" % (text, parameter.name, parameter.describe())), code)
    if code in (_library.ERANGE, _library.EINVAL):
        return _with_code(ValueError(text), code)
    return _with_code(_BY_CODE.get(code, OmbrixError)(text), code)


def open_error(code, text):
    """The exception for a port that did not open: an unknown port name is an
    OmbrixError like the other causes, not a ValueError."""
    if code == _library.EINVAL:
        return _with_code(OmbrixError(text), code)
    return error_for(code, text)
