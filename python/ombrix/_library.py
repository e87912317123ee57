"""Finding libombrix and declaring the C functions the package calls."""

import ctypes
import os

# The environment variable that names the library to load.
LIBRARY_VARIABLE = "OMBRIX_LIBRARY"

# Names the system's loader is asked for, in order: the versioned soname an
# installed library carries, then the development link name.
SYSTEM_NAMES = ("libombrix.so.0", "libombrix.so")

# Result codes (ombrix_handle.h).
OK = 0
EINVAL = -1
ERANGE = -2
EDEVICE = -3
EFILE = -4
ENOTREADY = -5
EBUSY = -6
ENOREPLY = -7
EPORTBUSY = -8
ENODEV = -9
ENOTSERIAL = -10

PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_double, ctypes.c_void_p)

_int = ctypes.c_int
_double = ctypes.c_double
_text = ctypes.c_char_p
_pointer = ctypes.c_void_p
_double_out = ctypes.POINTER(ctypes.c_double)
_int_out = ctypes.POINTER(ctypes.c_int)

# name: (result, arguments). Pointers to opaque handles and setups travel as
# void pointers; texts the library returns stay bytes until the caller decodes
# them, and are copied before the next call could replace them.
_FUNCTIONS = {
    "ombrix_version": (_text, ()),
    "ombrix_error": (_text, ()),
    "ombrix_error_code": (_int, ()),
    "ombrix_strerror": (_text, (_int,)),
    "ombrix_parameter_count": (_int, ()),
    "ombrix_parameter_name": (_text, (_int,)),
    "ombrix_parameter_info": (_int, (_int, _int_out, _double_out, _double_out, _double_out)),
    "ombrix_choice_name": (_text, (_int, _int)),
    "ombrix_parse_value": (_int, (_int, _text, _double_out)),
    "ombrix_ports": (_text, ()),
    "ombrix_open": (_pointer, (_text,)),
    "ombrix_close": (None, (_pointer,)),
    "ombrix_last_error": (_text, (_pointer,)),
    "ombrix_info": (_int, (_pointer, ctypes.POINTER(_text))),
    "ombrix_set": (_int, (_pointer, _text, _double)),
    "ombrix_set_text": (_int, (_pointer, _text, _text)),
    "ombrix_get": (_int, (_pointer, _text, _double_out)),
    "ombrix_apply": (_int, (_pointer, _pointer)),
    "ombrix_apply_file": (_int, (_pointer, _text)),
    "ombrix_sent_setup": (_pointer, (_pointer,)),
    "ombrix_read_setup": (_int, (_pointer, ctypes.POINTER(_pointer))),
    "ombrix_load_fpga": (_int, (_pointer, ctypes.c_char_p, ctypes.c_size_t, PROGRESS, _pointer)),
    "ombrix_load_fpga_file": (_int, (_pointer, _text, PROGRESS, _pointer)),
    "ombrix_setup_new": (_pointer, ()),
    "ombrix_setup_copy": (_pointer, (_pointer,)),
    "ombrix_setup_free": (None, (_pointer,)),
    "ombrix_setup_load": (_pointer, (_text,)),
    "ombrix_setup_save": (_int, (_pointer, _text)),
    "ombrix_setup_get": (_int, (_pointer, _text, _double_out)),
    "ombrix_setup_set": (_int, (_pointer, _text, _double)),
    "ombrix_setup_validate": (_int, (_pointer,)),
    "ombrix_store_save": (_int, (_text, _pointer)),
    "ombrix_store_load": (_pointer, (_text,)),
    "ombrix_store_delete": (_int, (_text,)),
    "ombrix_store_names": (_text, ()),
}


def candidates(environ, package_dir):
    """The places to load the library from, in the order they are tried.

    A set OMBRIX_LIBRARY is the only candidate: naming a library and silently
    getting another would hide the mistake.
    """
    named = environ.get(LIBRARY_VARIABLE)
    if named:
        return [named]
    beside = [os.path.join(package_dir, name) for name in SYSTEM_NAMES]
    return [path for path in beside if os.path.exists(path)] + list(SYSTEM_NAMES)


def load(environ=os.environ, package_dir=os.path.dirname(os.path.abspath(__file__)), loader=ctypes.CDLL):
    """Loads libombrix from the first candidate that loads, and declares its
    functions. Raises ImportError naming OMBRIX_LIBRARY when none does."""
    failures = []
    for path in candidates(environ, package_dir):
        try:
            library = loader(path)
        except OSError as error:
            failures.append("%s (%s)" % (path, error))
            continue
        return _declare(library, path)
    if environ.get(LIBRARY_VARIABLE):
        raise ImportError("ombrix: %s=%s cannot be loaded: %s" %
                          (LIBRARY_VARIABLE, environ[LIBRARY_VARIABLE], "; ".join(failures)))
    raise ImportError("ombrix: libombrix is not installed where the system's loader finds it, nor beside the "
                      "package; set %s to its path (for example build/lib/libombrix.so). Tried: %s" %
                      (LIBRARY_VARIABLE, "; ".join(failures)))


def _declare(library, path):
    for name, (result, arguments) in _FUNCTIONS.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            raise ImportError("ombrix: %s lacks %s(); it is not a libombrix this package can use" %
                              (path, name)) from None
        function.restype = result
        function.argtypes = arguments
    return library


def text(raw):
    """A text the library handed out, as str."""
    return raw.decode("utf-8", "replace") if raw else ""
