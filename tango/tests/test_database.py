"""OmbrixDS as a facility runs it: a Tango database (the tests' own,
testing/tango_db.py), two devices of one instance registered by
ombrix-tango-register, each on a simulated instrument of its own, and
clients that find them through the database.

CTest's tango_database names the programs and loads the database fixture
(pytest -p tango_db)."""
import os
import shutil
import signal
import subprocess
import sys
import threading

import pytest
import tango

from conftest import DEADLINE, DS, Events, await_on, close_subscriptions, free_port, made_again, start
from ombrix_sim import Simulator, write_image

REGISTER = os.environ.get("OMBRIX_TANGO_REGISTER", "")
if not (REGISTER and DS):
    pytest.skip("OMBRIX_TANGO_REGISTER or OMBRIX_DS names no program (CTest's tango_database sets both)",
                allow_module_level=True)

INSTANCE = "dbt"
DEVICES = ["dbt/ombrix/1", "dbt/ombrix/2"]
ADMIN = "dserver/OmbrixDS/" + INSTANCE
# Register numbers of the instrument; its times count 10 ns ticks.
DELAY_A, DELAY_B, DELAY_C = 4, 7, 10


class DbServer:
    """OmbrixDS <instance> with its devices from the database TANGO_HOST
    names, its state under `home`."""

    def __init__(self, home, env):
        env = dict(env, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.proc = start([DS, INSTANCE, "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % free_port()],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.output = []
        ready = threading.Event()

        def drain():
            for line in self.proc.stdout:
                line = line.decode(errors="replace").rstrip("\n")
                self.output.append(line)
                if "Ready to accept request" in line:
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        if not ready.wait(DEADLINE) or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("OmbrixDS did not start:\n" + "\n".join(self.output))

    def stop(self):
        # No subscription outlives the server (this one is the only one up).
        close_subscriptions()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=DEADLINE)
        self.reader.join(DEADLINE)
        self.proc.stdout.close()
        return code


def time_value(dev, name, microseconds):
    """A time in the attribute's own unit."""
    return microseconds / 1e6 if dev.get_attribute_config(name).unit == "s" else microseconds


@pytest.fixture(scope="module")
def rig(tango_database, tmp_path_factory):
    home = str(tmp_path_factory.mktemp("home"))
    rig = type("Rig", (), {})()
    rig.home, rig.env = home, tango_database.env()
    rig.images = [write_image(os.path.join(home, "Ombrix%d.fpga" % n)) for n in (1, 2)]
    rig.sims = [Simulator(os.path.join(home, "ombrix%d" % n)) for n in (1, 2)]
    try:
        for device, sim, image in zip(DEVICES, rig.sims, rig.images):
            done = subprocess.run([REGISTER, INSTANCE, device, "--port", sim.link, "--cfg-file", image,
                                   "--poll-period-ms", "50"], env=rig.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=60)
            assert done.returncode == 0, done.stdout
        rig.server = DbServer(home, rig.env)
        rig.devs = [tango.DeviceProxy("tango://%s/%s" % (tango_database.tango_host, d)) for d in DEVICES]
        for dev in rig.devs:
            await_on(dev)
        yield rig
        rig.server.stop()
        print("\n".join(rig.server.output))  # shown with a failure's report
    finally:
        for sim in rig.sims:
            sim.stop()


def test_both_devices_of_the_instance_answer_each_on_its_own_instrument(rig):
    db = tango.Database()
    assert sorted(tango.DeviceProxy(ADMIN).QueryDevice()) == sorted("Ombrix5::" + d for d in DEVICES)
    for n, (dev, device) in enumerate(zip(rig.devs, DEVICES), 1):
        assert db.get_device_info(device).exported == 1
        dev.DelayA = time_value(dev, "DelayA", 1.5 * n)
    assert [sim.registers()[DELAY_A] for sim in rig.sims] == [150, 300]


def test_a_second_client_sees_another_clients_write_as_an_event(rig):
    dev = rig.devs[1]
    value = time_value(dev, "DelayB", 2.25)
    events = Events(dev, "DelayB")
    try:
        writer = subprocess.run([sys.executable, "-c", "import sys, tango\n"
                                 "tango.DeviceProxy(sys.argv[1]).write_attribute('DelayB', float(sys.argv[2]))",
                                 DEVICES[1], repr(value)], env=rig.env, stderr=subprocess.PIPE, text=True,
                                timeout=60)
        assert writer.returncode == 0, writer.stderr
        events.until(lambda seen: seen == pytest.approx(value))
    finally:
        events.close()
    assert rig.sims[1].registers()[DELAY_B] == 225


def test_a_power_cycle_is_init_then_on_and_a_missing_image_a_fault_until_it_is_back(rig):
    dev, sim, image = rig.devs[0], rig.sims[0], rig.images[0]
    dev.DelayC = time_value(dev, "DelayC", 3.0)
    state = Events(dev, "State")
    try:
        state.until(tango.DevState.ON)
        sim.reset()
        seen = state.until(tango.DevState.ON)
        if tango.DevState.INIT not in seen:  # an ON from before the reset, still on its way
            seen += state.until(tango.DevState.ON)
        assert tango.DevState.INIT in seen and tango.DevState.FAULT not in seen, seen
        assert sim.regs().loaded and sim.registers()[DELAY_C] == 300, "image and setup sent again"

        hidden = image + ".away"
        os.rename(image, hidden)
        try:
            sim.reset()
            assert tango.DevState.ON not in state.until(tango.DevState.FAULT)
            assert image in dev.status() and not sim.regs().loaded
        finally:
            os.rename(hidden, image)
        dev.ConfigureFPGA()
        state.until(tango.DevState.ON)
        assert sim.regs().loaded and sim.registers()[DELAY_C] == 300
    finally:
        state.close()


@pytest.fixture
def mended(rig):
    """Starts the server anew after a test that left it without its devices,
    so that the tests after it start from a serving server."""
    yield
    try:
        for dev in rig.devs:
            await_on(dev, timeout=5)
    except (AssertionError, tango.DevFailed):
        rig.server.stop()
        rig.server = DbServer(rig.home, rig.env)
        for dev in rig.devs:
            await_on(dev)


@pytest.mark.parametrize("command, argument", [("DevRestart", DEVICES[1]), ("RestartServer", None),
                                               ("Init", None)])
def test_the_admin_commands_leave_both_devices_serving_their_setup(rig, mended, command, argument):
    # With a database, the admin device's Init makes the devices again from
    # the database's list; RestartServer answers first and restarts after.
    values = [time_value(dev, "DelayB", 4.5 + n) for n, dev in enumerate(rig.devs)]
    for dev, value in zip(rig.devs, values):
        dev.DelayB = value
    admin = tango.DeviceProxy(ADMIN)
    remade = {name: dev for name, dev in zip(DEVICES, rig.devs) if argument in (None, name)}
    made_again(rig.server.output, remade, lambda: admin.command_inout(command, argument))
    for dev, value in zip(rig.devs, values):
        await_on(dev)
        assert dev.DelayB == pytest.approx(value)
    assert rig.server.proc.poll() is None, "the server still runs"
    assert [sim.registers()[DELAY_B] for sim in rig.sims] == [450, 550]


def test_the_setup_is_kept_when_the_state_folder_is_gone(rig):
    # As on another host: the server starts with no state folder, on
    # instruments that were power-cycled meanwhile.
    dev = rig.devs[0]
    dev.DelayA = value = time_value(dev, "DelayA", 6.25)
    assert rig.server.stop() == 0
    # The lines of a setup file, times in microseconds as the setup files keep them.
    stored = list(tango.Database().get_device_property(DEVICES[0], "Setup")["Setup"])
    assert "Delay=6.25" in stored[stored.index("[ChannelA]"):], stored
    shutil.rmtree(os.path.join(rig.home, "state"), ignore_errors=True)
    for sim in rig.sims:
        sim.reset()
    rig.server = DbServer(rig.home, rig.env)
    await_on(dev)
    assert dev.DelayA == pytest.approx(value)
    assert rig.sims[0].registers()[DELAY_A] == 625
