"""The instrument's faults as ombrixd's clients see them: each fault of the
simulated instrument hits one register write of a client; that client gets
the right error in its queue (another client none), the server stays up and
the next write reaches the instrument.

The server polls the instrument every 300 ms, so a one-request fault can
land on a poll instead of the write; the simulator's log tells which request
took it, and the write is tried again until the fault was its own."""

import pytest

from conftest import wait_until
from sim_faults import FAULT_IDS, FAULTS, IO_ERROR, served_after_fault, write_took_fault

DURATION_A = 5  # register of channel 1's duration: ticks - 1


@pytest.mark.parametrize("number, fault, expected", [(n, f, e) for n, (f, e) in enumerate(FAULTS, 1)],
                         ids=FAULT_IDS)
def test_a_fault_reaches_its_client_and_the_next_write_succeeds(rig, inst, number, fault, expected):
    other = rig.session()
    try:
        name, *rest = fault.split()
        command = "fault " + name + " 1" + (" " + rest[1] if len(rest) > 1 else "")
        for _ in range(5):
            rig.online(inst)
            start = rig.sim.log_size()
            rig.sim.command(command)
            inst.write(f"CHAN1:WIDT {number}US")
            reply = inst.query("SYST:ERR?")
            if write_took_fault(rig.sim.log_lines(start)):
                break
            rig.sim.command("clear")  # a poll took it: once more
            assert reply == '0,"No error"' or IO_ERROR in reply or "Not an Ombrix-5" in reply, reply
        else:
            pytest.fail("every try's fault went to a poll")
        if expected is None:
            assert reply == '0,"No error"'
            assert rig.sim.registers()[DURATION_A] == number * 100 - 1
        else:
            # No answer is missing hardware; an answer that refuses, a hardware error.
            heading = '-241,"Hardware missing' if expected == IO_ERROR else '-240,"Hardware error'
            assert reply == f'{heading};{expected}"'
        assert inst.query("SYST:ERR?") == '0,"No error"'
        assert other.query("SYST:ERR?") == '0,"No error"', "the error is the writing client's alone"
        assert inst.query("CHAN1:WIDT?") == f"{number * 1e-6:.7E}", "the setup keeps the value"

        rig.sim.command("clear")
        assert rig.server.process.poll() is None
        if name in ("slow", "late"):
            # A reply later than the time-out is still on its way: a request
            # sent meanwhile would take it (docs/reliability.md, note 1).
            wait_until(lambda: served_after_fault(rig.sim.log_lines(start)), what="the late reply sent")
        rig.online(inst)
        inst.write(f"CHAN1:WIDT {number}.5US")
        assert inst.query("SYST:ERR?") == '0,"No error"'
        wait_until(lambda: rig.sim.registers()[DURATION_A] == number * 100 + 49, what="the next write sent")
        assert other.query("CHAN1:WIDT?") == f"{(number + 0.5) * 1e-6:.7E}"
    finally:
        other.close()
