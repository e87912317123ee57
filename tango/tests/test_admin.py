"""OmbrixDS as a facility runs it: the admin device's restarts, events that
reach a second client, Off and On, the device's Init, and the instrument's
life in the device's log.
"""
import os
import time

import pytest
import tango

from conftest import DEADLINE, Events, Server, await_on, made_again
from ombrix_sim import Simulator

US = 1e-6
DELAY_B, ENABLE = 7, 19  # registers
NO_PORT = "No port is configured: set the device property Port"


def ticks(seconds):
    return round(seconds * 1e8)


@pytest.fixture
def sims(tmp_path):
    made = [Simulator(str(tmp_path / ("ombrix%d" % k))) for k in (1, 2)]
    yield made
    for sim in made:
        sim.stop()


# The admin device's commands that make the devices again.
RESTARTS = ["RestartServer", "Init", "DevRestart"]


def restart(admin, command, names):
    if command == "DevRestart":
        for name in names:
            admin.DevRestart(name)
    else:
        admin.command_inout(command)


@pytest.mark.parametrize("count", [1, 2], ids=["one device", "two devices"])
@pytest.mark.parametrize("command", RESTARTS)
def test_the_admin_devices_restarts_keep_the_server_and_its_setups(tmp_path, image, sims, count, command):
    devices = {"lab/ombrix/%d" % k: {"Port": sims[k - 1].link, "CfgFile": image, "PollPeriodMs": 50}
               for k in range(1, count + 1)}
    server = Server(str(tmp_path), devices)
    try:
        proxies = {name: server.proxy(name) for name in devices}
        for k, dev in enumerate(proxies.values(), 1):
            await_on(dev)
            dev.DelayB = k * US
        admin = server.admin()
        for round_ in range(2):  # a second time, on the class objects the first made
            made_again(server.output, proxies, lambda: restart(admin, command, devices))
            for k, dev in enumerate(proxies.values(), 1):
                assert ticks(dev.DelayB) == 100 * k, (command, round_)
                dev.DelayB = (k + 0.5) * US
                dev.DelayB = k * US
        assert server.proc.poll() is None, "the server is up"
        assert [sim.registers()[DELAY_B] for sim in sims[:count]] == [100 * k for k in range(1, count + 1)]
    finally:
        code = server.stop()
        print("\n".join(server.output))
    assert code == 0


@pytest.mark.parametrize("command", RESTARTS)
def test_without_a_database_the_restarts_keep_every_device_of_the_command_line(tmp_path, command):
    # -nodb -dlist: the devices have no properties, so no port, and each
    # says so as it starts.
    names = ["lab/ombrix/1", "lab/other/2"]
    server = Server(str(tmp_path), dict.fromkeys(names, {}), nodb=True)
    try:
        admin = server.admin()
        proxies = {name: server.proxy(name) for name in names}
        for round_ in range(2):  # a second time, on the class objects the first made
            made_again(server.output, proxies, lambda: restart(admin, command, names), told="error: " + NO_PORT,
                       state=tango.DevState.FAULT)
            assert sorted(admin.QueryDevice()) == ["Ombrix5::" + name for name in names], round_
            for name, dev in proxies.items():
                assert dev.status() == NO_PORT, (name, round_)
        assert server.proc.poll() is None, "the server is up"
    finally:
        code = server.stop()
        print("\n".join(server.output))
    assert code == 0


@pytest.fixture
def two(tmp_path, image, sims):
    """One server, two devices, two clients of lab/ombrix/1."""
    devices = {"lab/ombrix/1": {"Port": sims[0].link, "CfgFile": image, "PollPeriodMs": 50},
               "lab/ombrix/2": {"Port": sims[1].link, "CfgFile": image, "PollPeriodMs": 50}}
    server = Server(str(tmp_path), devices)
    rig = type("Rig", (), {})()
    rig.server, rig.sim, rig.home = server, sims[0], str(tmp_path)
    rig.dev, rig.other = server.proxy("lab/ombrix/1"), server.proxy("lab/ombrix/1")
    await_on(rig.dev)
    yield rig
    code = server.stop()
    print("\n".join(server.output))
    assert code == 0


def test_a_write_and_a_recall_reach_another_client_as_events(two):
    delay = Events(two.other, "DelayB")
    archive = Events(two.other, "Enable1", tango.EventType.ARCHIVE_EVENT)
    try:
        assert ticks(delay.next()) == 0, "the value at subscription"
        assert archive.next() is False
        two.dev.DelayB = 2.5 * US
        assert ticks(delay.next()) == 250
        two.dev.DelayB = 0.125 * US
        assert ticks(delay.next()) == 13, "the value in force"
        two.dev.SaveSetup("evt")
        two.dev.DelayB = 4 * US
        assert ticks(delay.next()) == 400
        two.dev.RecallSetup("evt")
        assert ticks(delay.next()) == 13
        assert archive.next() is False, "a recall tells every attribute"
        two.dev.Enable1 = True
        assert archive.next() is True
    finally:
        # As soon as the test is done, within the subscriptions' life.
        delay.close()
        archive.close()


def test_off_and_on_reach_another_client_as_events(two):
    two.dev.DelayB = 0.125 * US
    two.dev.Enable1 = True
    delay = Events(two.other, "DelayB")
    archive = Events(two.other, "Enable1", tango.EventType.ARCHIVE_EVENT)
    try:
        assert (ticks(delay.next()), archive.next()) == (13, True), "the values at subscription"
        two.dev.Off()
        assert archive.next() is False
        assert two.sim.registers()[ENABLE] == 0
        assert ticks(delay.until(lambda v: ticks(v) == 0)[-1]) == 0, "the safe setup"
        two.dev.On()
        assert archive.next() is True
        assert ticks(delay.until(lambda v: ticks(v) == 13)[-1]) == 13
        assert two.sim.registers()[DELAY_B] == 13
        with pytest.raises(tango.DevFailed) as refused:
            two.dev.On()
        assert refused.value.args[0].reason == "Ombrix_InvalidValue"
    finally:
        delay.close()
        archive.close()


def test_state_pushes_archive_events_and_init_shows_init(two):
    state = Events(two.other, "State", tango.EventType.ARCHIVE_EVENT)
    try:
        assert state.next() == tango.DevState.ON
        two.dev.Init()
        seen = state.until(tango.DevState.ON)
        assert seen[0] == tango.DevState.INIT and seen[-1] == tango.DevState.ON, seen
        two.sim.unplug()
        assert state.until(tango.DevState.FAULT)[-1] == tango.DevState.FAULT
        two.sim.plug()
        assert state.until(tango.DevState.ON)[-1] == tango.DevState.ON
    finally:
        state.close()


def test_the_instruments_life_reaches_the_devices_log(two):
    log = os.path.join(two.home, "device.log")
    admin = two.server.admin()
    admin.AddLoggingTarget(["lab/ombrix/1", "file::" + log])
    admin.SetLoggingLevel([[5], ["lab/ombrix/1"]])  # DEBUG: everything
    two.sim.unplug()
    await_on(two.dev, state=tango.DevState.FAULT)
    two.sim.reset()
    two.sim.plug()
    await_on(two.dev)
    wanted = ["instrument absent", "instrument loading the FPGA image", "loaded", "setup sent"]
    deadline = time.monotonic() + DEADLINE
    while True:
        text = open(log).read() if os.path.exists(log) else ""
        missing = [w for w in wanted if w not in text]
        if not missing:
            break
        assert time.monotonic() < deadline, "not logged: %s\n%s" % (missing, text)
        time.sleep(0.05)
    assert "WARN" in text
    admin.RemoveLoggingTarget(["lab/ombrix/1", "file::" + log])
