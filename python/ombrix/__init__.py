"""Ombrix-5 pulse generators from Python.

        import ombrix

        with ombrix.Generator("COM1") as gen:        # or "/dev/ttyUSB0"
                print(gen.info)
                gen.load_fpga("Ombrix.fpga", progress=print)
                gen.channel["A"].delay = 1.5e-6           # seconds
                gen.channel["A"].width = 200e-9
                gen.channel["B"].source = "ext1-rise"
                gen.channel["B"].output = "pulse-low"
                gen.generator[1].period = 10e-6
                gen.generator[1].enabled = True
                gen.trigger[2].enabled = False
                gen.apply(ombrix.Setup.load("beamline.ini"))
                ombrix.setups.save("night-run", gen.setup)

Times are in seconds, switches bool, choices by name. The parameters, their
limits and choices are those of libombrix (see ombrix.parameters), which
this package drives through ctypes. The library is found through the
OMBRIX_LIBRARY environment variable when it is set, then beside the package,
then where the system's loader looks (libombrix.so.0, libombrix.so).

Errors: ValueError for a value outside its limits, or a source or output
that the instrument's register cannot keep alone (nothing is sent),
TypeError for a value of the wrong type, KeyError or IndexError for an
unknown name or unit. OmbrixError and its subclasses, by cause: the
instrument busy (OmbrixBusyError), without an FPGA image
(OmbrixNotReadyError), not answering (OmbrixNoReplyError); a port held by
another program (OmbrixPortBusyError), no such device or no serial device
(OmbrixNoDeviceError); OmbrixFileError (both an OmbrixError and an OSError)
for a file that cannot be read, written or is refused; OmbrixError itself
for any other refusal and for a closed Generator. Each has ``code``, the
library's result code (None for a closed Generator): tell causes apart by
class or code, never by the text.
"""

import types as _types

from . import _core
from ._errors import (OmbrixBusyError, OmbrixError, OmbrixFileError, OmbrixNoDeviceError, OmbrixNoReplyError,
                      OmbrixNotReadyError, OmbrixPortBusyError)
from ._generator import AutoGenerator, Channel, Generator, Port, TriggerInput, Units, ports
from ._parameters import Parameter
from ._setup import Setup
from . import setups

__version__ = "1.0.0"

#: The version of the libombrix this package runs on.
library_version = _core.lib.ombrix_version().decode()

#: Every instrument parameter by its vocabulary name, in the library's table
#: order (a read-only mapping of name to Parameter).
parameters = _types.MappingProxyType({p.name: p for p in _core.table})

# Shown as ombrix.Generator, ombrix.OmbrixError, ... in help and tracebacks.
for _public in (AutoGenerator, Channel, Generator, OmbrixBusyError, OmbrixError, OmbrixFileError,
                OmbrixNoDeviceError, OmbrixNoReplyError, OmbrixNotReadyError, OmbrixPortBusyError, Parameter, Port,
                Setup, TriggerInput, Units, ports):
    _public.__module__ = __name__
del _public

__all__ = [
    "AutoGenerator",
    "Channel",
    "Generator",
    "OmbrixBusyError",
    "OmbrixError",
    "OmbrixFileError",
    "OmbrixNoDeviceError",
    "OmbrixNoReplyError",
    "OmbrixNotReadyError",
    "OmbrixPortBusyError",
    "Parameter",
    "Port",
    "Setup",
    "TriggerInput",
    "Units",
    "library_version",
    "parameters",
    "ports",
    "setups",
]
