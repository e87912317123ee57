"""The simulator driver itself: what it reads from ombrix-sim, and that a
simulator that complains, ends or cannot start fails the test with the reason
instead of a wait to the deadline."""

import os

import pytest

from ombrix_sim import Regs, Simulator, SimulatorError, logged_writes, program


@pytest.fixture
def sim(tmp_path):
    if not program():
        pytest.skip("OMBRIX_SIM names no ombrix-sim program (CTest sets it)")
    with Simulator(tmp_path / "dev" / "instrument") as sim:
        yield sim


def test_unplug_plug_and_reset_as_the_link_shows_them(sim):
    assert os.path.realpath(sim.link) == sim.slave
    assert sim.regs() == Regs(False, [0] * 20)
    sim.unplug()
    assert not os.path.lexists(sim.link)
    sim.plug()
    assert os.path.realpath(sim.link) == sim.slave
    sim.reset()
    assert not sim.fpga_loaded()
    assert sim.stop() == 0
    assert sim.stop() == 0, "stopping again does nothing"


@pytest.mark.parametrize("line, complaint", [
    ("fault nonsense", "unknown fault: nonsense"),
    ("fault busy x", "bad count: x"),
    ("clear now", "bad command: clear now"),
])
def test_a_refused_command_fails_with_the_simulators_words(sim, line, complaint):
    with pytest.raises(SimulatorError, match=complaint):
        sim.command(line)
    sim.command("clear")  # and the simulator serves on


@pytest.mark.parametrize("line", ["", "plug", "regs", "quit"])
def test_commands_with_other_replies_are_refused_before_sending(sim, line):
    with pytest.raises(ValueError):
        sim.command(line)
    assert sim.registers() == [0] * 20, "nothing was left unread"


def test_a_simulator_that_ended_or_cannot_start_says_why(sim, tmp_path):
    sim.process.kill()
    with pytest.raises(SimulatorError, match="ended"):
        sim.command("clear")

    (tmp_path / "file").write_text("")
    with pytest.raises(SimulatorError, match="ombrix-sim: cannot create the link .*file/link"):
        Simulator(tmp_path / "file" / "link")


def test_register_writes_are_read_from_the_log():
    lines = [
        "ombrix-sim: request 3 len 0:",
        "ombrix-sim: request 6 len 5: 04 2B 01 00 00",
        "ombrix-sim: reply 6 len 0:",
        "ombrix-sim: request 6 len 5: 13 FF FF FF FF",
        "ombrix-sim: request 7 len 1: 04",
        "ombrix-sim: request 6 len 3: 04 2B 01",  # no register write: too short
    ]
    assert logged_writes(lines) == [(4, 299), (19, 0xFFFFFFFF)]
