"""Generator: one Ombrix-5 on its own port, with its channels, generators
and trigger inputs as objects with properties."""

import collections
import ctypes
import numbers
import os
import threading
import weakref

from . import _core, _library, _parameters, _setup
from ._errors import OmbrixError, error_for, open_error

_lib = _core.lib


class _Instrument:
    """The library handle of one open Generator, and the lock under which every
    call uses it.

    The lock makes close wait for a call in another thread, and keeps a call
    and its failure text together (the library hands the text out per thread,
    but a handle keeps only its last failure). The library itself serialises
    calls on one handle too, so holding the lock costs no parallelism.
    """

    __slots__ = ("port", "lock", "handle", "loading", "_close", "__weakref__")

    def __init__(self, port):
        self.port = port
        self.lock = threading.RLock()
        self.loading = False
        handle = _lib.ombrix_open(_core.encode_path(port, "a port", OmbrixError))
        if not handle:
            raise open_error(_core.thread_code(), _core.thread_error())
        self.handle = handle
        # Closes the port when the last reference goes; close() calls it early.
        # It holds the handle, not this object, so it never keeps it alive.
        self._close = weakref.finalize(self, _lib.ombrix_close, handle)

    def close(self):
        with self.lock:
            if self.loading:
                raise OmbrixError("a Generator cannot be closed from inside its own load_fpga progress callback")
            self.handle = None
        self._close()

    def closed_error(self):
        return OmbrixError("the Generator on %s is closed" % self.port)

    def failure(self, handle, code, parameter=None):
        """The exception for a failed call on `handle`; call with the lock held."""
        return error_for(code, _library.text(_lib.ombrix_last_error(handle)), parameter)

    def set(self, parameter, value):
        text = None
        if type(value) is float and parameter.kind == "time":
            # The usual write, kept short: a property write is mostly waiting for
            # the instrument, and the interpreter runs this with cold caches.
            number = _parameters.microseconds(value)
        elif isinstance(value, str):
            text = _core.encode_text(value, "a value of " + parameter.name)
        else:
            number = parameter.to_library(value)
        with self.lock:
            handle = self.handle
            if handle is None:
                raise self.closed_error()
            if text is None:
                code = _lib.ombrix_set(handle, parameter.key, number)
            else:
                code = _lib.ombrix_set_text(handle, parameter.key, text)
            if code:
                raise self.failure(handle, code, parameter)

    def get(self, parameter):
        value = ctypes.c_double()
        with self.lock:
            handle = self.handle
            if handle is None:
                raise self.closed_error()
            code = _lib.ombrix_get(handle, parameter.key, ctypes.byref(value))
            if code:
                raise self.failure(handle, code)
        return parameter.from_library(value.value)

    def call(self, function, *arguments):
        """Calls `function(handle, *arguments)`, raising for a failure."""
        with self.lock:
            handle = self.handle
            if handle is None:
                raise self.closed_error()
            code = function(handle, *arguments)
            if code:
                raise self.failure(handle, code)


def _suffixes(prefix):
    """The unit names that follow `prefix` in the library's parameter names:
    "delay" gives the channel letters, "period" the generator numbers."""
    return [p.name[len(prefix):] for p in _core.table
            if p.name.lower().startswith(prefix) and len(p.name) == len(prefix) + 1]


_CHANNELS = _suffixes("delay")
_GENERATORS = _suffixes("period")
_TRIGGERS = _suffixes("dead")
if not (_CHANNELS and _GENERATORS and _TRIGGERS):
    raise ImportError("ombrix: the library names no channel delays, generator periods or input dead times")


def _property(prefix, title, first):
    """A property for the parameter `prefix` + the unit's name, documented
    with the limits the library gives it."""
    try:
        described = _core.find(prefix + first).describe()
    except KeyError:
        raise ImportError("ombrix: the library has no parameter %r" % (prefix + first)) from None

    def get(self):
        return self._instrument.get(self._parameters[prefix])

    def set(self, value):
        self._instrument.set(self._parameters[prefix], value)

    return property(get, set, doc="%s: %s.\n\nReading it reads the instrument back." % (title, described))


class _Unit:
    __slots__ = ("_instrument", "_parameters", "_name")
    _kind = ""
    _prefixes = ()

    def __init__(self, instrument, name):
        self._instrument = instrument
        self._name = name
        self._parameters = {prefix: _core.find(prefix + name) for prefix in self._prefixes}

    @property
    def name(self):
        """The unit's name: the channel letter, or the generator or input number."""
        return self._name

    def __repr__(self):
        return "<ombrix %s %s on %s>" % (self._kind, self._name, self._instrument.port)


class Channel(_Unit):
    """One output channel (A .. E): when it fires after its trigger, for how
    long, on which trigger and in which form.

            ch = gen.channel["A"]            # or gen.channel[1]
            ch.delay = 1.5e-6                # seconds
            ch.width = 200e-9
            ch.source = "ext1-rise"
            ch.output = "pulse-low"
    """

    __slots__ = ()
    _kind = "channel"
    _prefixes = ("delay", "duration", "source", "output")
    delay = _property("delay", "Delay after the trigger", _CHANNELS[0])
    width = _property("duration", "Pulse duration", _CHANNELS[0])
    source = _property("source", "Trigger source", _CHANNELS[0])
    output = _property("output", "Output form (a level output carries no trigger source)", _CHANNELS[0])


class AutoGenerator(_Unit):
    """One internal trigger generator (1 or 2): its period and whether it runs.

            gen.generator[1].period = 10e-6  # seconds
            gen.generator[1].enabled = True
    """

    __slots__ = ()
    _kind = "generator"
    _prefixes = ("period", "enable")
    period = _property("period", "Period", _GENERATORS[0])
    enabled = _property("enable", "Runs", _GENERATORS[0])


class TriggerInput(_Unit):
    """One external trigger input (1 or 2): its dead time and whether it is
    used.

            gen.trigger[2].dead_time = 0.0   # seconds
            gen.trigger[2].enabled = False
    """

    __slots__ = ()
    _kind = "trigger input"
    _prefixes = ("dead", "external")
    dead_time = _property("dead", "Dead time after a trigger", _TRIGGERS[0])
    enabled = _property("external", "Used", _TRIGGERS[0])


class Units:
    """The channels, generators or trigger inputs of a Generator.

    Index them by number from 1 (channels also by letter, in any case);
    anything else raises IndexError or KeyError naming what is allowed.
    Iterating yields every unit in order.
    """

    __slots__ = ("_units", "_by_name", "_kind", "_allowed")

    def __init__(self, cls, instrument, names):
        self._units = [cls(instrument, name) for name in names]
        self._by_name = {name.upper(): unit for name, unit in zip(names, self._units) if not name.isdigit()}
        self._kind = cls._kind
        numbers_text = "1 .. %d" % len(names)
        if self._by_name:
            self._allowed = "%r .. %r or %s" % (names[0], names[-1], numbers_text)
        else:
            self._allowed = numbers_text

    def __getitem__(self, key):
        """The unit numbered `key` from 1, or (channels) lettered `key`."""
        if isinstance(key, numbers.Integral) and not isinstance(key, bool):
            if 1 <= key <= len(self._units):
                return self._units[key - 1]
            raise IndexError("there is no %s %d: use %s" % (self._kind, key, self._allowed))
        if isinstance(key, str) and key.upper() in self._by_name:
            return self._by_name[key.upper()]
        raise KeyError("there is no %s %r: use %s" % (self._kind, key, self._allowed))

    def __iter__(self):
        """Every unit, in order."""
        return iter(self._units)

    def __len__(self):
        """How many units there are."""
        return len(self._units)

    def __repr__(self):
        return "<ombrix %ss %s>" % (self._kind, self._allowed)


class Generator:
    """An Ombrix-5 pulse generator on its own port.

            with ombrix.Generator("COM1") as gen:    # or "/dev/ttyUSB0", "USB1"
                    gen.load_fpga("Ombrix.fpga", progress=print)
                    gen.channel["A"].delay = 1.5e-6      # seconds
                    gen.channel["B"].source = "ext1-rise"
                    gen.generator[1].period = 10e-6
                    gen.generator[1].enabled = True
                    gen.trigger[2].enabled = False

    Units: times in seconds, rounded by the instrument to 10 ns; switches as
    bool; choices by their vocabulary names (see ombrix.parameters). A
    property also takes text as the command line does ("1.5us", "on").

    Every write is checked before anything is sent: a value outside its limits
    raises ValueError naming the parameter and its range, a value of the wrong
    type TypeError. The instrument refusing or not answering raises an
    OmbrixError by its cause (OmbrixBusyError, OmbrixNotReadyError,
    OmbrixNoReplyError; ``code`` tells it too) with the library's text ("Tx
    data error: device busy."). Reading a property reads the instrument's
    register back: times as the whole 10 ns ticks the instrument holds.

    A channel's source and output share one register, in which a level output
    carries no source: while the register holds what this Generator sent,
    both read back as sent; a level found there otherwise reads with source
    "off". Setting one of the two keeps the other as the register holds it;
    where this Generator did not send that register and it cannot tell (no
    source in it: a level, or a pulse with no trigger), the write raises
    ValueError saying which to set too, and nothing is sent. Set the output
    first, or both through apply(). After load_fpga the registers hold
    source "off" with "pulse-high", which this Generator knows.

    The port is held exclusively until close() (or the end of a with block,
    or the last reference to the Generator and its channels going). Closing
    twice is harmless; any other call on a closed Generator raises
    OmbrixError. A Generator may be used from several threads: its calls
    take turns, while calls on different Generators run in parallel.
    """

    __slots__ = ("_instrument", "_channel", "_generator", "_trigger")

    def __init__(self, port):
        """Opens the instrument on `port`: "COM1" .. "COM4", "USB1" .. "USB4"
        (OMBRIX_COM1=/dev/... and so on in the environment say where they lead)
        or a device path. Raises OmbrixPortBusyError when another program holds
        the port (its text names the process where the system tells),
        OmbrixNoDeviceError when there is no such device or it is no serial
        device, OmbrixError for an unknown port name or any other refusal.

        `port` may also name an instrument that ombrixd serves, as VISA does:
        "TCPIP::host::5025::SOCKET" or "TCPIP::host[::inst0]::INSTR"; its
        calls then go through the server (OmbrixNoDeviceError when no server
        answers there)."""
        instrument = _Instrument(os.fsdecode(port))
        self._instrument = instrument
        self._channel = Units(Channel, instrument, _CHANNELS)
        self._generator = Units(AutoGenerator, instrument, _GENERATORS)
        self._trigger = Units(TriggerInput, instrument, _TRIGGERS)

    @property
    def channel(self):
        """The output channels: channel["A"] .. channel["E"], or 1 .. 5."""
        return self._channel

    @property
    def generator(self):
        """The internal trigger generators: generator[1], generator[2]."""
        return self._generator

    @property
    def trigger(self):
        """The external trigger inputs: trigger[1], trigger[2]."""
        return self._trigger

    @property
    def port(self):
        """The port as it was given when opening."""
        return self._instrument.port

    @property
    def closed(self):
        """True once the Generator is closed."""
        return self._instrument.handle is None

    def close(self):
        """Releases the port. Harmless when already closed."""
        self._instrument.close()

    def __enter__(self):
        """The Generator itself; the with block closes it at its end."""
        return self

    def __exit__(self, *exc_info):
        """Closes the Generator."""
        self.close()

    def __repr__(self):
        return "<ombrix.Generator on %s%s>" % (self.port, " (closed)" if self.closed else "")

    @property
    def info(self):
        """The instrument's information text (it begins with "Ombrix-5")."""
        text = ctypes.c_char_p()
        self._instrument.call(_lib.ombrix_info, ctypes.byref(text))
        return _library.text(text.value)

    def get(self, name):
        """The value of parameter `name` ("delayA", "enable1", ...; any case),
        read back from the instrument. KeyError for an unknown name."""
        return self._instrument.get(_core.find(name))

    def set(self, name, value):
        """Writes parameter `name` ("delayA", "enable1", ...; any case), as the
        properties do. KeyError for an unknown name."""
        self._instrument.set(_core.find(name), value)

    def apply(self, setup):
        """Sends a whole setup (a Setup, or the path of a setup file) in the
        send-all order: periods, dead times, each channel's delay, duration and
        mode, then the enable flags.

        A Setup is sent whole. A setup file sends what it names and only that
        (read strictly, as Setup.load reads it), in the same order; a source or
        output it names without the other is kept as for a property write.

        Every value is checked first (ValueError naming the first one outside
        its limits; nothing is sent). Sending stops at the first write the
        instrument refuses (an OmbrixError by its cause). A file that cannot be
        read or is refused raises OmbrixFileError (an OSError), nothing sent.
        """
        if isinstance(setup, _setup.Setup):
            self._instrument.call(_lib.ombrix_apply, setup._pointer)
        elif isinstance(setup, (str, bytes, os.PathLike)):
            self._instrument.call(_lib.ombrix_apply_file, _core.encode_path(setup, "a setup file"))
        else:
            raise TypeError("apply takes an ombrix.Setup or the path of a setup file, not %r" % (setup,))

    @property
    def setup(self):
        """A new Setup holding the setup in force: what the instrument holds, times
        in seconds as the whole 10 ns ticks it keeps. Registers this Generator
        has not written since it was opened (all of them, after opening) are
        read back; the others are as written. So

                ombrix.setups.save("night-run", gen.setup)

        saves the instrument as it is. Raises OmbrixNotReadyError when the
        instrument has no FPGA image (its registers hold no setup)."""
        pointer = ctypes.c_void_p()
        instrument = self._instrument
        with instrument.lock:
            handle = instrument.handle
            if handle is None:
                raise instrument.closed_error()
            code = _lib.ombrix_read_setup(handle, ctypes.byref(pointer))
            if code:
                raise instrument.failure(handle, code)
        return _setup.from_library(pointer.value)

    def load_fpga(self, image, progress=None):
        """Uploads an FPGA image: the path of an image file, or its bytes.

        `progress`, when given, is called with the fraction offered so far (0 to
        1) after each chunk. An exception it raises ends nothing early: it is
        raised again once the upload has ended. The registers start afresh with
        a new image. Raises OmbrixError unless the instrument reports the image
        complete, OmbrixFileError (an OSError) when the file cannot be read.
        """
        raised = []

        def report(fraction, _context):
            if not raised:
                try:
                    progress(fraction)
                except BaseException as error:  # even KeyboardInterrupt: ctypes would drop it
                    raised.append(error)

        callback = _library.PROGRESS(report) if progress is not None else _library.PROGRESS()
        if isinstance(image, (str, os.PathLike)):
            path = _core.encode_path(image, "an FPGA image file")
            function, arguments = _lib.ombrix_load_fpga_file, (path, callback, None)
        elif isinstance(image, (bytes, bytearray, memoryview)):
            data = bytes(image)
            function, arguments = _lib.ombrix_load_fpga, (data, len(data), callback, None)
        else:
            raise TypeError("load_fpga takes the path of an image file or its bytes, not %r" % (image,))
        instrument = self._instrument
        with instrument.lock:
            instrument.loading = True
            try:
                instrument.call(function, *arguments)
            finally:
                instrument.loading = False
        if raised:
            raise raised[0]


Port = collections.namedtuple("Port", "name device available")
Port.__doc__ = """A port an instrument can be named by.

name       "USB1" .. "USB4", "COM1" .. "COM4": what Generator() takes
device     the device it leads to now, or None for a bridge on the USB bus
available  whether it could be opened just now
"""
Port.name.__doc__ = "The port's name, as Generator() takes it."
Port.device.__doc__ = "The device path it leads to, or None for a bridge on the USB bus."
Port.available.__doc__ = "Whether it could be opened just now (no other program holds it)."


def ports():
    """Every port name with the device it leads to and whether it can be opened
    now, as a list of Port, USB ports first."""
    found = []
    for line in (_lib.ombrix_ports() or b"").split(b"\n"):
        fields = line.split(b"\t")
        if len(fields) == 3:
            found.append(Port(fields[0].decode(), os.fsdecode(fields[1]) or None, fields[2] == b"1"))
    return found
