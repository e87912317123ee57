#!/usr/bin/python3
"""Registers an Ombrix-5 device of the Tango device server OmbrixDS in the
Tango database: the server instance, the device (class Ombrix5) and the
device's properties. Running it again with the same arguments changes
nothing; run it once per device to give an instance several."""

import argparse
import os
import re
import sys

VERSION = "@PROJECT_VERSION@"
SERVER = "OmbrixDS"
CLASS = "Ombrix5"

# Names of Tango's own: three parts for a device, one for an instance.
_PART = r"[A-Za-z0-9_.+-]+"
DEVICE_NAME = re.compile(r"^%s/%s/%s$" % (_PART, _PART, _PART))
INSTANCE_NAME = re.compile(r"^%s$" % _PART)
PORT_NAMES = ["COM%d" % n for n in range(1, 5)] + ["USB%d" % n for n in range(1, 5)]
POLL_PERIOD_MS = (10, 60000)


def port(text):
    if text.upper() in PORT_NAMES:
        return text.upper()
    if text.startswith("/") and not any(c.isspace() for c in text):
        return text
    raise argparse.ArgumentTypeError("%r is neither a port name (%s) nor a device path such as /dev/ttyUSB0"
                                     % (text, ", ".join(PORT_NAMES)))


def absolute_path(text):
    if not text.startswith("/") or "\n" in text:
        raise argparse.ArgumentTypeError("%r is not an absolute path: the server does not run in this folder" % text)
    return text


def poll_period(text):
    low, high = POLL_PERIOD_MS
    if not text.isdigit() or not low <= int(text) <= high:
        raise argparse.ArgumentTypeError("%r is not a whole number of milliseconds from %d to %d" % (text, low, high))
    return str(int(text))


# The device properties OmbrixDS reads: option, property, value name, help,
# check. The property is written only when its option is given.
PROPERTIES = [
    ("--port", "Port", "PORT", "the instrument's port: COM1..COM4, USB1..USB4 or a device path on the "
     "server's host (required)", port),
    ("--cfg-file", "CfgFile", "FILE", "the FPGA image file on the server's host (default: the front panel's)",
     absolute_path),
    ("--poll-period-ms", "PollPeriodMs", "MS", "how often the server polls the instrument, %d to %d ms "
     "(default: 300)" % POLL_PERIOD_MS, poll_period),
]


def device_name(text):
    if not DEVICE_NAME.match(text):
        raise argparse.ArgumentTypeError("%r is not a Tango device name (domain/family/member)" % text)
    return text


def instance_name(text):
    if not INSTANCE_NAME.match(text):
        raise argparse.ArgumentTypeError("%r is not an instance name (letters, digits, '_', '.', '+', '-')" % text)
    return text


def tango_host(text):
    host, _, number = text.rpartition(":")
    if not host or not number.isdigit() or not 0 < int(number) < 65536:
        raise argparse.ArgumentTypeError("%r is not HOST:PORT" % text)
    return host, int(number)


class _Formatter(argparse.HelpFormatter):
    """"Usage:" as help2man reads it for the manual page's synopsis."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "Usage: " if prefix is None else prefix)


def parser():
    p = argparse.ArgumentParser(
        prog="ombrix-tango-register",
        formatter_class=_Formatter,
        usage="%(prog)s [options] INSTANCE DEVICE --port PORT",
        description="Register an Ombrix-5 device of the Tango device server %s (class %s) in the Tango database: "
        "the server %s/INSTANCE, the device and its properties. Running it again with the same arguments "
        "changes nothing; run it once per device to give an instance several. A device registered with "
        "another server or class is refused." % (SERVER, CLASS, SERVER),
        epilog="The database is the one TANGO_HOST names (else /etc/tangorc). Exit status: 0 registered "
        "(or nothing to change), 1 the database refused or could not be reached, 2 a bad argument.")
    p.add_argument("instance", type=instance_name, help="the server's instance name: %s INSTANCE runs it" % SERVER)
    p.add_argument("device", type=device_name, help="the device's name, domain/family/member (lab/ombrix/1)")
    for option, name, metavar, text, check in PROPERTIES:
        p.add_argument(option, dest=name, metavar=metavar, type=check, required=name == "Port",
                       help="%s: %s" % (name, text))
    p.add_argument("--tango-host", type=tango_host, metavar="HOST:PORT",
                   help="the Tango database (default: TANGO_HOST)")
    p.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    return p


def register(db, instance, device, wanted):
    """Brings the database to the registration asked for; the changes made,
    in words."""
    import tango

    server = "%s/%s" % (SERVER, instance)
    changes = []
    try:
        info = db.get_device_info(device)
        known = (info.ds_full_name, info.class_name)
    except tango.DevFailed:
        known = None
    if known is not None and (known[0].lower(), known[1].lower()) != (server.lower(), CLASS.lower()):
        raise LookupError("%s is registered as a device of class %s in %s: remove it there first "
                          "(tango_admin --delete-device %s)" % (device, known[1], known[0], device))
    if known is None:
        entry = tango.DbDevInfo()
        entry.name, entry._class, entry.server = device, CLASS, server
        db.add_device(entry)
        changes.append("registered in %s, class %s" % (server, CLASS))

    held = db.get_device_property(device, list(wanted))
    different = {name: [value] for name, value in wanted.items() if list(held[name]) != [value]}
    if different:
        db.put_device_property(device, different)
        for name, (value,) in different.items():
            changes.append("%s = %s%s" % (name, value, " (was %s)" % ", ".join(held[name]) if held[name] else ""))
    return changes


def main(argv=None):
    args = parser().parse_args(argv)
    wanted = {name: getattr(args, name) for _, name, _, _, _ in PROPERTIES if getattr(args, name) is not None}
    try:
        import tango
    except ImportError:
        print("ombrix-tango-register: PyTango is missing (Debian package python3-tango)", file=sys.stderr)
        return 1
    where = "%s:%d" % args.tango_host if args.tango_host else os.environ.get("TANGO_HOST", "the one /etc/tangorc names")
    try:
        db = tango.Database(*args.tango_host) if args.tango_host else tango.Database()
        changes = register(db, args.instance, args.device, wanted)
    except tango.DevFailed as e:
        print("ombrix-tango-register: the Tango database at %s: %s" % (where, e.args[0].desc.strip()), file=sys.stderr)
        return 1
    except LookupError as e:
        print("ombrix-tango-register: %s" % e, file=sys.stderr)
        return 1
    if changes:
        for change in changes:
            print("%s: %s" % (args.device, change))
    else:
        print("%s: registered as given already, nothing changed" % args.device)
    return 0


if __name__ == "__main__":
    sys.exit(main())
