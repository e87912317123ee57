"""ombrix-tango-register against a Tango database of the tests' own
(testing/tango_db.py): what it writes, that running it again writes nothing,
and that it refuses what it cannot register without writing anything.

CTest's tango_database names the script (OMBRIX_TANGO_REGISTER)."""
import importlib.machinery
import importlib.util
import os
import subprocess
import types

import pytest
import tango

from tango_db import free_port

REGISTER = os.environ.get("OMBRIX_TANGO_REGISTER", "")
if not REGISTER:
    pytest.skip("OMBRIX_TANGO_REGISTER names no ombrix-tango-register (CTest's tango_database sets it)",
                allow_module_level=True)


def run(*args, env=None):
    """The script as a program."""
    return subprocess.run([REGISTER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60,
                          env=env)


def load():
    loader = importlib.machinery.SourceFileLoader("ombrix_tango_register", REGISTER)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


@pytest.fixture
def register(capsys):
    """The script's main() in this process (TANGO_HOST names the tests'
    database): its exit status, what it printed and what it complained."""
    main = load().main

    def call(*args):
        try:
            status = main(list(args))
        except SystemExit as exit:  # argparse's refusal
            status = exit.code
        out, err = capsys.readouterr()
        return types.SimpleNamespace(returncode=status, stdout=out, stderr=err)

    return call


def snapshot(db):
    """Every row that says what is registered, and the property history."""
    return db.sql("SELECT name, server, class FROM device ORDER BY name; "
                  "SELECT device, name, count, value FROM property_device ORDER BY device, name; "
                  "SELECT COUNT(*) FROM property_device_hist; SELECT name FROM server ORDER BY name")


def test_a_device_with_its_properties_and_nothing_more_on_a_second_run(tango_database):
    # As the program it is installed as, in an environment naming the database.
    db = tango.Database()
    args = ["new", "new/ombrix/1", "--port", "/dev/ttyUSB0", "--cfg-file", "/srv/Ombrix.fpga",
            "--poll-period-ms", "50"]
    done = run(*args)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["new/ombrix/1: registered in OmbrixDS/new, class Ombrix5",
                                        "new/ombrix/1: Port = /dev/ttyUSB0", "new/ombrix/1: CfgFile = /srv/Ombrix.fpga",
                                        "new/ombrix/1: PollPeriodMs = 50"]
    assert list(db.get_device_class_list("OmbrixDS/new")) == ["dserver/OmbrixDS/new", "DServer",
                                                              "new/ombrix/1", "Ombrix5"]
    properties = db.get_device_property("new/ombrix/1", ["Port", "CfgFile", "PollPeriodMs"])
    assert {name: list(value) for name, value in properties.items()} == {
        "Port": ["/dev/ttyUSB0"], "CfgFile": ["/srv/Ombrix.fpga"], "PollPeriodMs": ["50"]}

    before = snapshot(tango_database)
    again = run(*args)
    assert (again.returncode, again.stdout) == (0, "new/ombrix/1: registered as given already, nothing changed\n")
    assert snapshot(tango_database) == before, "not one row written, the property history included"


def test_a_second_device_and_a_changed_property_leave_the_rest_alone(tango_database, register):
    db = tango.Database()
    assert register("two", "two/ombrix/1", "--port", "USB1", "--cfg-file", "/srv/a.fpga").returncode == 0
    done = register("two", "two/ombrix/2", "--port", "usb2")
    assert done.returncode == 0, done.stderr
    assert list(db.get_device_class_list("OmbrixDS/two"))[2::2] == ["two/ombrix/1", "two/ombrix/2"]
    assert list(db.get_device_property("two/ombrix/2", "Port")["Port"]) == ["USB2"], "port names in capitals"

    changed = register("two", "two/ombrix/1", "--port", "COM3")
    assert changed.stdout == "two/ombrix/1: Port = COM3 (was USB1)\n"
    properties = db.get_device_property("two/ombrix/1", ["Port", "CfgFile"])
    assert (list(properties["Port"]), list(properties["CfgFile"])) == (["COM3"], ["/srv/a.fpga"]), \
        "a property not given is kept"
    assert list(db.get_device_property("two/ombrix/2", "Port")["Port"]) == ["USB2"]


# id: (arguments, exit status, what it says)
REFUSED = {
    "two-part name": (["bad", "bad/ombrix", "--port", "USB1"], 2, "'bad/ombrix' is not a Tango device name"),
    "four-part name": (["bad", "bad/ombrix/1/2", "--port", "USB1"], 2, "is not a Tango device name"),
    "instance with a slash": (["bad/x", "bad/ombrix/1", "--port", "USB1"], 2, "'bad/x' is not an instance name"),
    "no port": (["bad", "bad/ombrix/1"], 2, "the following arguments are required: --port"),
    "unknown port name": (["bad", "bad/ombrix/1", "--port", "USB5"], 2, "'USB5' is neither a port name"),
    "relative device": (["bad", "bad/ombrix/1", "--port", "ttyUSB0"], 2, "'ttyUSB0' is neither a port name"),
    "relative image": (["bad", "bad/ombrix/1", "--port", "USB1", "--cfg-file", "Ombrix.fpga"], 2,
                       "'Ombrix.fpga' is not an absolute path"),
    "poll too fast": (["bad", "bad/ombrix/1", "--port", "USB1", "--poll-period-ms", "9"], 2,
                      "'9' is not a whole number of milliseconds from 10 to 60000"),
    "poll too slow": (["bad", "bad/ombrix/1", "--port", "USB1", "--poll-period-ms", "60001"], 2, "from 10 to 60000"),
    "poll fraction": (["bad", "bad/ombrix/1", "--port", "USB1", "--poll-period-ms", "0.5"], 2,
                      "'0.5' is not a whole number"),
    "database without port": (["bad", "bad/ombrix/1", "--port", "USB1", "--tango-host", "nowhere"], 2,
                              "'nowhere' is not HOST:PORT"),
    # Another server's or another class's device is not taken over.
    "another class": (["bad", "sys/tg_test/1", "--port", "USB1"], 1,
                      "sys/tg_test/1 is registered as a device of class TangoTest in TangoTest/test: "
                      "remove it there first"),
    "another instance": (["other", "reg/ombrix/1", "--port", "USB1"], 1,
                         "reg/ombrix/1 is registered as a device of class Ombrix5 in OmbrixDS/reg"),
}


@pytest.mark.parametrize("args, status, complaint", REFUSED.values(), ids=REFUSED.keys())
def test_what_cannot_be_registered_is_refused_and_nothing_written(tango_database, register, args, status, complaint):
    assert register("reg", "reg/ombrix/1", "--port", "USB1").returncode == 0
    before = snapshot(tango_database)
    done = register(*args)
    assert (done.returncode, done.stdout) == (status, "")
    assert complaint in done.stderr
    assert snapshot(tango_database) == before


def test_a_database_out_of_reach_is_an_error_naming_it(tango_database):
    address = "127.0.0.1:%d" % free_port()
    done = run("reg", "reg/ombrix/1", "--port", "USB1", env=dict(os.environ, TANGO_HOST=address))
    assert done.returncode == 1
    assert done.stderr.startswith("ombrix-tango-register: the Tango database at %s: " % address), done.stderr
