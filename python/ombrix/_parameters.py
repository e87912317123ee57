"""The instrument's parameters as the library describes them, and the
conversion of their values between Python (SI seconds, bool, choice names)
and the library (microseconds, 0/1, choice indexes).

Nothing here lists the parameters: names, kinds, limits, defaults and
choices are read from libombrix when the package is imported.
"""

import ctypes
import dataclasses
import decimal
import math
import numbers

_KINDS = {0: "time", 1: "switch", 2: "choice"}


def seconds(microseconds):
    """Seconds from the library's microseconds, as the nearest double to the
    exact decimal quotient: 1.5 us reads back as 1.5e-06, and 0.29 us as
    2.9e-07 rather than 2.8999999999999998e-07."""
    return float(decimal.Decimal(repr(microseconds)).scaleb(-6))


def microseconds(seconds_value):
    """The library's microseconds for seconds, the other way round: the nearest
    double to the decimal the value reads as, so that 85e-9 s is 0.085 us,
    the number "85ns" gives on the command line, and the instrument rounds
    both to the same ticks (85e-9 * 1e6 would be 0.08499999999999999, a
    tick less)."""
    return float(decimal.Decimal(repr(seconds_value)).scaleb(6))


def _double(value):
    """`value` as a float; a number beyond a double's range (an int near 2**1024
    or more) as the infinity of its sign, which the library refuses as out of
    limits like any other value beyond them."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def describe_seconds(value):
    """A time in seconds as short text in the unit that suits it: "20 ns",
    "1.5 us", "10 s"."""
    if value == 0:
        return "0 s"
    for unit, scale in (("s", 1), ("ms", 1e3), ("us", 1e6)):
        if abs(value) >= 1 / scale:
            return "%g %s" % (value * scale, unit)
    return "%g ns" % (value * 1e9)


@dataclasses.dataclass(frozen=True)
class Parameter:
    """One instrument parameter, as libombrix describes it.

    name      the shared vocabulary name ("delayA", "sourceB", "enable1")
    kind      "time" (seconds), "switch" (bool) or "choice" (one of choices)
    minimum   the least value in seconds, for times; None otherwise
    maximum   the greatest value in seconds, for times; None otherwise
    default   the value of a fresh (safe) Setup, in the units above: nothing
              runs, every channel without a trigger source
    choices   the choice names, for choices; () otherwise
    """

    name: str
    kind: str
    minimum: object
    maximum: object
    default: object
    choices: tuple
    index: int = dataclasses.field(repr=False, compare=False)
    key: bytes = dataclasses.field(repr=False, compare=False)

    def describe(self):
        """The values the parameter takes, as one line of text."""
        if self.kind == "time":
            return "seconds, %s .. %s" % (describe_seconds(self.minimum), describe_seconds(self.maximum))
        if self.kind == "switch":
            return "True or False"
        return "one of " + ", ".join(repr(c) for c in self.choices)

    def to_library(self, value):
        """The library's number for a Python value (text is the library's to
        parse). Limits are the library's to check; a value of the wrong type
        raises TypeError."""
        if self.kind == "time":
            if isinstance(value, numbers.Real) and not isinstance(value, bool):
                # The library rounds microseconds to the instrument's 10 ns.
                return microseconds(_double(value))
        elif self.kind == "switch":
            if isinstance(value, numbers.Integral):
                return _double(value)
        raise TypeError("%s takes %s, not %r" % (self.name, self.describe(), value))

    def from_library(self, value):
        """The Python value for the library's number."""
        if self.kind == "time":
            return seconds(value)
        if self.kind == "switch":
            return value != 0
        index = int(value)
        # A mode register holding no valid code names no choice (-1): None.
        return self.choices[index] if 0 <= index < len(self.choices) else None


def read_table(lib):
    """Every parameter the library knows, in its table order; each default is
    its value in the library's fresh setup (the safe one)."""
    fresh = lib.ombrix_setup_new()
    if not fresh:
        raise ImportError("ombrix: the library could not make a setup")
    try:
        return [_describe(lib, index, fresh) for index in range(lib.ombrix_parameter_count())]
    finally:
        lib.ombrix_setup_free(fresh)


def _describe(lib, index, fresh):
    kind = ctypes.c_int()
    low, high, default = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
    if lib.ombrix_parameter_info(index, ctypes.byref(kind), ctypes.byref(low), ctypes.byref(high), None) != 0:
        raise ImportError("ombrix: the library does not describe its parameter %d" % index)
    key = lib.ombrix_parameter_name(index)
    kind_name = _KINDS.get(kind.value)
    if key is None or kind_name is None:
        raise ImportError("ombrix: the library describes its parameter %d in a way this package does not know" %
                          index)
    if lib.ombrix_setup_get(fresh, key, ctypes.byref(default)) != 0:
        raise ImportError("ombrix: the library's setup has no parameter %r" % key.decode())
    choices = ()
    if kind_name == "choice":
        names = []
        while True:
            name = lib.ombrix_choice_name(index, len(names))
            if name is None:
                break
            names.append(name.decode())
        choices = tuple(names)
    if kind_name == "time":
        low_s, high_s = seconds(low.value), seconds(high.value)
    else:
        low_s = high_s = None
    parameter = Parameter(key.decode(), kind_name, low_s, high_s, None, choices, index, key)
    return dataclasses.replace(parameter, default=parameter.from_library(default.value))
