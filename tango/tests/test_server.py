"""OmbrixDS driven by PyTango against simulated instruments.

Each test leaves lab/ombrix/1 recognised (State ON) for the next one.
"""
import math
import os
import shutil
import time

import pytest
import tango

from conftest import DEADLINE, DS, Events, Server, await_on
from ombrix_sim import Simulator

SOURCES = ["Disabled", "Auto 1", "Auto 2", "Ext 1 Rise", "Ext 1 Fall", "Ext 2 Rise", "Ext 2 Fall"]
OUTPUTS = ["Pulse High", "Pulse Low", "Level High", "Level Low"]
# Limits in seconds, from the parameter vocabulary.
TIME_LIMITS = {"Period": (2e-8, 10.0), "Dtime": (0.0, 10.0), "Delay": (0.0, 10.0), "Duration": (1e-8, 10.0)}
US = 1e-6  # the times of these tests are written in microseconds, the attributes take seconds
PARAMETERS = ([w + n for w in ("Period", "Dtime", "Enable", "External") for n in "12"] +
              [w + c for w in ("Delay", "Duration", "Source", "Output") for c in "ABCDE"])

# Register numbers of the instrument.
PERIOD2, DTIME1, DELAY_A, DURATION_A, DELAY_B, MODE_C, DURATION_D, DELAY_E, ENABLE = 1, 2, 4, 5, 7, 12, 14, 16, 19


def word(name):
    return name.rstrip("12ABCDE")


CHANNEL_MODES = (6, 9, 12, 15, 18)  # the mode register of channels A..E: source in the low 3 bits


def ticks(seconds):
    """A time as whole 10 ns ticks, to compare times without a double's noise."""
    return round(seconds * 1e8)


def reason(excinfo):
    return excinfo.value.args[0].reason, excinfo.value.args[0].desc


def until_on_after_init(state):
    """The State events up to the ON that follows an INIT. An ON told before
    the INIT (the device's state when the test acted, still on its way) is
    passed over; the INIT must come."""
    seen = state.until(tango.DevState.ON)
    if tango.DevState.INIT not in seen:
        seen += state.until(tango.DevState.ON)
    return seen[seen.index(tango.DevState.INIT):] if tango.DevState.INIT in seen else seen


def test_a_new_device_on_an_instrument_without_image_starts_safe(rig):
    # No state kept yet, and nothing running on the instrument to adopt:
    # generators and inputs off, every channel without a trigger source.
    dev = rig.dev
    for name in PARAMETERS:
        if word(name) in ("Enable", "External"):
            assert dev.read_attribute(name).value is False, name
        elif word(name) == "Source":
            assert dev.read_attribute(name).value == SOURCES.index("Disabled"), name
    fpga, regs = rig.sim.regs()
    assert fpga
    assert regs[ENABLE] == 0
    assert [regs[m] & 7 for m in CHANNEL_MODES] == [0] * 5


def test_a_new_device_adopts_the_setup_an_instrument_runs(tmp_path, image):
    # Each server names its device differently: the second has no state of
    # its own (and the client library keeps one event channel per name).
    sim = Simulator(str(tmp_path / "ombrix"))
    try:
        server = Server(str(tmp_path), {"lab/adopt/1": {"Port": sim.link, "CfgFile": image, "PollPeriodMs": 50}})
        try:
            dev = server.proxy("lab/adopt/1")
            await_on(dev)
            dev.Enable1 = True
            dev.SourceB = SOURCES.index("Auto 1")
            dev.DelayB = 2.5 * US
        finally:
            assert server.stop() == 0
        running = sim.regs()

        server = Server(str(tmp_path), {"lab/adopt/2": {"Port": sim.link, "CfgFile": image, "PollPeriodMs": 50}})
        try:
            dev = server.proxy("lab/adopt/2")
            await_on(dev)
            assert (dev.Enable1, dev.SourceB, ticks(dev.DelayB)) == (True, SOURCES.index("Auto 1"), 250)
            assert ticks(dev.read_attribute("DelayB").w_value) == 250
            assert sim.regs() == running, "adopted, not sent over"
        finally:
            server.stop()
    finally:
        sim.stop()


def test_every_attribute_both_ways_with_unit_limits_and_labels(rig):
    dev = rig.dev
    assert set(dev.get_attribute_list()) == set(PARAMETERS) | {"Info", "State", "Status"}
    labels = {"Period1": "Period 1", "Enable2": "Enable 2", "Dtime1": "Dtime 1", "External2": "Enable Sync. 2",
              "DelayA": "Delay A", "DurationE": "Duration E", "SourceC": "Sync. C", "OutputB": "Out B"}
    for name, label in labels.items():
        config = dev.get_attribute_config(name)
        assert config.label == label
        assert config.description.startswith(("Auto Generator", "External Sync.", "Channel")), config.description
    for i, name in enumerate(PARAMETERS):
        config = dev.get_attribute_config(name)
        assert config.writable == tango.AttrWriteType.READ_WRITE, name
        kind = word(name)
        if kind in TIME_LIMITS:
            low, high = TIME_LIMITS[kind]
            assert config.data_type == tango.CmdArgType.DevDouble, name
            assert (config.unit, config.standard_unit, config.display_unit) == ("s", "1", "s"), name
            assert config.format % 1e-8 == "0.00000001", name
            assert (float(config.min_value), float(config.max_value)) == (low, high), name
            value = (1.25 + i) * US  # a whole number of 10 ns ticks
        elif kind in ("Enable", "External"):
            assert config.data_type == tango.CmdArgType.DevBoolean, name
            value = not dev.read_attribute(name).value
        else:
            assert config.data_type == tango.CmdArgType.DevEnum, name
            labels = SOURCES if kind == "Source" else OUTPUTS
            assert list(config.enum_labels) == labels, name
            value = (dev.read_attribute(name).value + 1) % len(labels)
        dev.write_attribute(name, value)
        read = dev.read_attribute(name)
        assert read.quality == tango.AttrQuality.ATTR_VALID, name
        if kind in TIME_LIMITS:
            assert (ticks(read.value), ticks(read.w_value)) == (ticks(value), ticks(value)), name
        else:
            assert (read.value, read.w_value) == (value, value), name
    assert dev.get_attribute_config("Info").writable == tango.AttrWriteType.READ


def test_a_device_wizard_finds_the_class_and_its_properties_described(rig):
    admin = rig.server.admin()
    described = admin.QueryWizardDevProperty("Ombrix5")  # name, description, default, ...
    names = described[0::3]
    assert names == ["Port", "CfgFile", "PollPeriodMs", "Setup"]
    assert all(len(text) > 20 for text in described[1::3]), described
    assert "Required" in described[1]
    assert "pulse generator" in admin.QueryWizardClassProperty("Ombrix5")[1]


def test_writes_reach_the_instruments_registers(rig):
    dev = rig.dev
    writes = [("DelayB", 1.5 * US), ("Period2", 0.5 * US), ("Dtime1", 2.0 * US), ("DurationD", 3.0 * US),
              ("SourceC", SOURCES.index("Ext 1 Rise")), ("OutputC", OUTPUTS.index("Pulse Low")),
              ("Enable1", False), ("Enable2", True), ("External1", True), ("External2", False)]
    for name, value in writes:
        dev.write_attribute(name, value)
    fpga, regs = rig.sim.regs()
    assert fpga
    # Ticks of 10 ns; period and duration count from 0; mode: source + 8 for a low pulse;
    # enable: bit 1 generator 2, bit 2 external input 1.
    assert ([regs[r] for r in (DELAY_B, PERIOD2, DTIME1, DURATION_D, MODE_C, ENABLE)] ==
            [150, 49, 200, 299, 3 + 8, 2 | 4])


@pytest.mark.parametrize("name, value", [("Period1", 0.01 * US), ("DelayA", -1.0 * US), ("DurationE", 20.01),
                                         ("Dtime2", math.nan), ("SourceA", len(SOURCES)),
                                         ("OutputB", len(OUTPUTS))])
def test_values_outside_the_limits_are_refused(rig, name, value):
    before = rig.dev.read_attribute(name).value
    with pytest.raises(tango.DevFailed) as refused:
        rig.dev.write_attribute(name, value)
    assert reason(refused)[0] == "API_WAttrOutsideLimit"
    assert rig.dev.read_attribute(name).value == before


def test_a_value_past_the_tango_limits_is_refused_by_the_model(rig):
    dev = rig.dev
    original = dev.get_attribute_config("DelayA")
    widened = dev.get_attribute_config("DelayA")
    widened.min_value = "-5"
    dev.set_attribute_config(widened)
    try:
        before = dev.DelayA
        with pytest.raises(tango.DevFailed) as refused:
            dev.DelayA = -1.0 * US
        assert reason(refused) == ("Ombrix_InvalidValue", "delayA: -1 us is below 0 us")
        assert dev.DelayA == before
    finally:
        dev.set_attribute_config(original)


def test_reads_give_the_value_in_force(rig):
    # The instrument counts whole 10 ns ticks.
    rig.dev.DelayA = 0.125 * US
    assert rig.dev.DelayA == pytest.approx(0.13 * US, abs=1e-15)
    assert rig.sim.registers()[DELAY_A] == 13


def test_a_reset_with_the_line_up_is_init_then_on_with_the_setup_resent(rig, state):
    # A power cycle behind the server's back: the instrument still answers,
    # but has lost its image and registers. Never ON meanwhile.
    rig.dev.DelayA = 3.0 * US
    rig.sim.reset()
    assert until_on_after_init(state) == [tango.DevState.INIT, tango.DevState.ON]
    fpga, regs = rig.sim.regs()
    assert fpga and regs[DELAY_A] == 300, "the setup went out again"
    rig.dev.Reload()


def test_configure_fpga_returns_at_once_and_shows_init_until_the_image_is_back(rig, state):
    rig.dev.DurationA = 4.0 * US
    rig.sim.reset()
    rig.dev.ConfigureFPGA()
    assert until_on_after_init(state)[0] == tango.DevState.INIT

    # The poll may have seen the reset first and loaded the image itself: the
    # load asked for then follows that ON, and the image and setup are back
    # once both are done.
    def back():
        fpga, regs = rig.sim.regs()
        return fpga and regs[DURATION_A] == 399

    deadline = time.monotonic() + DEADLINE
    while not back():
        assert time.monotonic() < deadline, "the image and duration A are not back"
        time.sleep(0.01)


def test_unplug_and_plug_give_fault_then_on_with_the_setup_resent(rig, state):
    info = Events(rig.dev, "Info")
    try:
        assert info.next().startswith("Ombrix-5")
        rig.dev.DurationD = 3.0 * US
        rig.sim.unplug()
        assert state.next() == tango.DevState.FAULT
        assert "IO error: device not responding" in rig.dev.status()
        assert info.next() == ""
        rig.dev.DelayE = 6.5 * US  # kept without an error while absent
        read = rig.dev.read_attribute("DelayE")
        assert (read.quality, read.value) == (tango.AttrQuality.ATTR_INVALID, None), "nothing is in force"
        rig.sim.reset()  # and the instrument loses its image and registers
        rig.sim.plug()
        assert state.until(tango.DevState.ON) == [tango.DevState.INIT, tango.DevState.ON]
        info.until(lambda text: text.endswith("FPGA loaded"))
        fpga, regs = rig.sim.regs()
        assert fpga
        assert (regs[DELAY_E], regs[DURATION_D]) == (650, 299)
    finally:
        info.close()


def test_an_instrument_that_is_not_an_ombrix_is_a_fault(rig):
    other = rig.server.proxy("lab/ombrix/2")
    events = Events(other, "State")
    try:
        events.until(tango.DevState.FAULT)
        assert 'Not an Ombrix-5: "Generic pulser v1"' in other.status()
        assert other.Info == ""
        other.DelayA = 2.0 * US  # kept for when the right instrument answers
        assert other.read_attribute("DelayA").quality == tango.AttrQuality.ATTR_INVALID
    finally:
        events.close()


def test_a_missing_image_is_a_fault_with_the_reason(rig):
    dev = rig.server.proxy("lab/ombrix/3")
    events = Events(dev, "State")
    try:
        events.until(tango.DevState.FAULT)
        status = dev.status()
        assert "has no FPGA image (file missing)" in status, status
        assert os.path.join(rig.home, "missing.fpga") in status, status
        assert dev.Info.startswith("Ombrix-5"), "recognised all the same"
        assert not rig.imageless.fpga_loaded()
        with pytest.raises(tango.DevFailed) as refused:
            dev.ConfigureFPGA()
        assert reason(refused)[0] == "Ombrix_FileError"
        assert os.path.join(rig.home, "missing.fpga") in reason(refused)[1]
    finally:
        events.close()


def test_a_device_without_a_port_is_a_fault_saying_so(rig):
    dev = rig.server.proxy("lab/ombrix/4")
    assert dev.state() == tango.DevState.FAULT
    assert dev.status() == "No port is configured: set the device property Port"
    with pytest.raises(tango.DevFailed) as refused:
        dev.DelayA = 1.0 * US
    assert reason(refused) == ("Ombrix_DeviceError", "No port is configured: set the device property Port")


def test_named_setups(rig):
    dev = rig.dev
    dev.DelayB = 4.0 * US
    dev.SaveSetup("bench-a")
    assert "bench-a" in dev.ListSetups()
    dev.DelayB = 5.0 * US
    dev.RecallSetup("bench-a")
    assert (ticks(dev.DelayB), ticks(dev.read_attribute("DelayB").w_value)) == (400, 400)
    assert rig.sim.registers()[DELAY_B] == 400
    for command, argument, expected in [("RecallSetup", "missing", "Ombrix_SetupError"),
                                        ("SaveSetup", "../x", "Ombrix_InvalidValue"),
                                        ("RecallSetup", "", "Ombrix_InvalidValue")]:
        with pytest.raises(tango.DevFailed) as refused:
            dev.command_inout(command, argument)
        assert reason(refused)[0] == expected, (command, argument)
    assert ticks(dev.DelayB) == 400


def test_values_survive_a_restart_of_the_server(rig):
    rig.dev.DurationA = 7.5 * US
    rig.dev.OutputE = OUTPUTS.index("Level Low")
    rig.dev.External2 = True
    assert rig.server.stop() == 0
    rig.sim.reset()
    rig.server = Server(rig.home, rig.devices)
    rig.dev = rig.server.proxy("lab/ombrix/1")
    assert rig.dev.read_attribute("DurationA").w_value == pytest.approx(7.5 * US, abs=1e-15)
    await_on(rig.dev)
    assert (ticks(rig.dev.DurationA), rig.dev.OutputE, rig.dev.External2) == (750, OUTPUTS.index("Level Low"), True)
    assert rig.sim.registers()[DURATION_A] == 749, "duration A went out on recognition"


def test_the_panels_image_is_found_beside_its_settings_not_in_the_working_folder(tmp_path, image):
    # A server installed beside the panel, no CfgFile property: the panel's
    # "Ombrix.fpga" is the one beside the panel's settings (here, beside the
    # program), wherever the server was started from.
    home, bin_folder = tmp_path / "home", tmp_path / "bin"
    home.mkdir()
    bin_folder.mkdir()
    program = bin_folder / "OmbrixDS"
    os.link(DS, program)
    os.symlink(os.path.join(os.path.dirname(os.path.dirname(DS)), "lib"), tmp_path / "lib")
    shutil.copy(image, bin_folder / "Ombrix.fpga")
    sim = Simulator(str(home / "ombrix"))
    server = Server(str(home), {"lab/ombrix/1": {"Port": sim.link, "PollPeriodMs": 50}}, str(program))
    try:
        await_on(server.proxy("lab/ombrix/1"))
        assert sim.fpga_loaded(), "the image went out"
    finally:
        server.stop()
        sim.stop()
