"""The package's exceptions and how the library's result codes map to them."""

from . import _library


class OmbrixError(Exception):
    """The instrument refused a request or did not answer, a port could not be
    opened, or a Generator was used after it was closed.

    The text is the library's own, for example "Tx data error: device busy.".
    """


class OmbrixFileError(OmbrixError, OSError):
    """A setup file or FPGA image could not be read or written.

    It is both an OmbrixError and an OSError, so either ``except`` catches it;
    the text names the file and says why.
    """


def error_for(code, text, parameter=None):
    """The exception for a failed call's result code and the library's text.

    Out of limits and unparsable values are ValueError: the library checked
    them and sent nothing. The library states limits in its own unit, so for
    a value of `parameter` out of its limits the text adds them in this
    package's. Names are resolved before the library is called, so an invalid
    argument here is a value the library could not read.
    """
    if code == _library.ERANGE and parameter is not None:
        return ValueError("%s (%s takes %s)" % (text, parameter.name, parameter.describe()))
    if code in (_library.ERANGE, _library.EINVAL):
        return ValueError(text)
    if code == _library.EFILE:
        return OmbrixFileError(text)
    return OmbrixError(text)
