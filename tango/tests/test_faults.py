"""The instrument's faults as OmbrixDS's clients see them: each fault of the
simulated instrument hits one attribute write; the client gets the
library's text as Ombrix_DeviceError, the server stays up and ON, and the
next write reaches the instrument.

The device polls its instrument every 50 ms, so a one-request fault can land
on a poll instead of the write; the simulator's log tells which request
took it, and the write is tried again until the fault was its own."""

import os
import time

import pytest
import tango

from conftest import DEADLINE, Server
from ombrix_sim import Simulator
from sim_faults import FAULT_IDS, FAULTS, served_after_fault, write_took_fault

DURATION_A = 5  # register of channel A's duration: ticks - 1
US = 1e-6


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.01)


@pytest.fixture(scope="module")
def faulty(tmp_path_factory, image):
    home = str(tmp_path_factory.mktemp("faults"))
    sim = Simulator(os.path.join(home, "ombrix"), log=os.path.join(home, "sim.log"))
    server = Server(home, {"lab/ombrix/1": {"Port": sim.link, "CfgFile": image, "PollPeriodMs": 50}})
    rig = type("Rig", (), {})()
    rig.sim, rig.server, rig.dev = sim, server, server.proxy("lab/ombrix/1")
    yield rig
    assert server.stop() == 0
    print("\n".join(server.output))
    sim.stop()


def on(dev):
    try:
        wait_until(lambda: dev.state() == tango.DevState.ON, "the device ON")
    except AssertionError as e:
        raise AssertionError(f"{e}: {dev.state()}, {dev.status()!r}") from None


@pytest.mark.parametrize("number, fault, expected", [(n, f, e) for n, (f, e) in enumerate(FAULTS, 1)],
                         ids=FAULT_IDS)
def test_a_fault_reaches_the_client_and_the_next_write_succeeds(faulty, number, fault, expected):
    dev, sim = faulty.dev, faulty.sim
    name, *rest = fault.split()
    command = "fault " + name + " 1" + (" " + rest[1] if len(rest) > 1 else "")
    for _ in range(5):
        on(dev)
        start_at = sim.log_size()
        sim.command(command)
        error = None
        try:
            dev.DurationA = number * US
        except tango.DevFailed as failed:
            error = failed.args[0]
        if write_took_fault(sim.log_lines(start_at)):
            break
        sim.command("clear")  # a poll took it: once more
    else:
        pytest.fail("every try's fault went to a poll")
    if expected is None:
        assert error is None
        assert sim.registers()[DURATION_A] == number * 100 - 1
    else:
        assert (error.reason, error.desc) == ("Ombrix_DeviceError", expected)
    assert dev.DurationA == pytest.approx(number * US, abs=1e-15), "the value is kept"

    sim.command("clear")
    assert faulty.server.proc.poll() is None
    if name in ("slow", "late"):
        # A reply later than the time-out is still on its way: a request sent
        # meanwhile would take it (docs/reliability.md, note 1).
        wait_until(lambda: served_after_fault(sim.log_lines(start_at)), "the late reply sent")
    on(dev)
    dev.DurationA = (number + 0.5) * US
    wait_until(lambda: sim.registers()[DURATION_A] == number * 100 + 49, "the next write sent")
    on(dev)
