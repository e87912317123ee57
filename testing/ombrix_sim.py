"""The simulated instrument as every Python test suite drives it: the
ombrix-sim program on a pseudo-terminal behind a symbolic link, steered
through its standard input, every wait bounded by a deadline.

    sim = Simulator(tmp_path / "instrument", log=tmp_path / "sim.log")
    sim.command("fault busy 1")          # returns once the fault is in force
    loaded, registers = sim.regs()       # the FPGA state and the 20 registers
    start = sim.log_size()
    ...                                  # the program under test writes
    assert sim.writes(start) == [(4, 299)]
    sim.stop()

The program is the one OMBRIX_SIM names (CTest sets it) unless one is given.
A simulator ends with SIGTERM when the thread that started it ends, however
it ends (util-linux's setpriv sets the parent-death signal), so that none is
left serving after a test run that was killed."""

import collections
import os
import re
import selectors
import shutil
import subprocess
import sys
import time

# Seconds any one wait on the simulator may take, even under a sanitizer.
DEADLINE = 15.0
REGISTER_COUNT = 20
# The log line of a register write (command 6, one register byte and a
# 32-bit value), as ombrix-sim --log prints it.
WRITE_REQUEST = "request 6 len 5:"
_WRITE_LINE = re.compile(re.escape(WRITE_REQUEST) + r" ((?:[0-9A-F]{2} ?){5})")

# Commands with a reply other than "ok", each with the method that reads it.
_OWN_METHODS = {"plug": "plug()", "regs": "regs()", "quit": "stop()"}

Regs = collections.namedtuple("Regs", "loaded registers")
Regs.__doc__ = "Whether the FPGA image is loaded, and the 20 register values, read at one time."


class SimulatorError(AssertionError):
    """The simulator answered against its protocol, complained, ended or
    said nothing in time. An AssertionError, so that a test fails on it."""


def wait_until(condition, timeout=10.0, what="the condition"):
    """Polls condition() until it is true (its value is returned); fails
    after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def program():
    """The ombrix-sim program OMBRIX_SIM names, or None."""
    return os.environ.get("OMBRIX_SIM") or None


def _program(given):
    path = given or program()
    if not path:
        raise SimulatorError("OMBRIX_SIM names no ombrix-sim program (CTest sets it)")
    return str(path)


def write_image(path, program=None, timeout=DEADLINE):
    """Writes the FPGA image the simulator expects to the file `path`;
    returns `path`."""
    subprocess.run([_program(program), "--write-image", str(path)], check=True, timeout=timeout)
    return path


def logged_writes(lines):
    """The register writes in these lines of the simulator's log:
    [(register, value)]."""
    writes = []
    for line in lines:
        match = _WRITE_LINE.search(line)
        if match:
            data = bytes.fromhex(match.group(1))
            writes.append((data[0], int.from_bytes(data[1:], "little")))
    return writes


def _parent_death(command):
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "TERM", "--", *command] if setpriv else command


class Simulator:
    """One ombrix-sim serving the symbolic link `link` (missing folders are
    created). With `log`, a file path, every request and reply goes to that
    file (--log); without, what the simulator complains about fails the wait
    in progress at once. `options` are further program options, such as
    ["--info", "Generic pulser v1"]."""

    def __init__(self, link, log=None, options=(), program=None, deadline=DEADLINE):
        self.link = str(link)
        self.log_path = None if log is None else str(log)
        self.deadline = deadline
        self.slave = None
        command = [_program(program), "--link", self.link, *options]
        if self.log_path:
            command.append("--log")
            with open(self.log_path, "wb") as err:
                self.process = subprocess.Popen(_parent_death(command), stdin=subprocess.PIPE,
                                                stdout=subprocess.PIPE, stderr=err)
        else:
            self.process = subprocess.Popen(_parent_death(command), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = self.process.stdout.fileno()
        self._err = None if self.process.stderr is None else self.process.stderr.fileno()
        # What has been read and not yet taken, by file descriptor.
        self._buffers = {}
        self._selector = selectors.DefaultSelector()
        for fd in (self._out, self._err):
            if fd is not None:
                self._selector.register(fd, selectors.EVENT_READ)
                self._buffers[fd] = b""
        try:
            self._expect_slave("start")
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- Commands

    def command(self, line):
        """Runs a command the simulator answers "ok" ("fault busy 1",
        "clear", "unplug", "reset"); returns once it took effect."""
        words = line.split()
        if not words:
            raise ValueError("an empty command gets no reply")
        if words[0] in _OWN_METHODS and len(words) == 1:
            raise ValueError("%s: use Simulator.%s" % (words[0], _OWN_METHODS[words[0]]))
        self._send(line)
        reply = self._line(line)
        if reply != "ok":
            raise SimulatorError("%s: ombrix-sim answered %r" % (line, reply))

    def unplug(self):
        """The pseudo-terminal goes away, and the link with it."""
        self.command("unplug")

    def plug(self):
        """A new pseudo-terminal comes back at the same link."""
        self._send("plug")
        self._expect_slave("plug")

    def reset(self):
        """A power cycle: the FPGA image and every register are forgotten."""
        self.command("reset")

    def regs(self):
        """Whether the FPGA is loaded and the registers, as the instrument
        holds them now: Regs(loaded, registers)."""
        self._send("regs")
        fpga = self._line("regs")
        if fpga not in ("fpga loaded", "fpga not loaded"):
            raise SimulatorError("regs: ombrix-sim answered %r" % fpga)
        values = []
        for number in range(REGISTER_COUNT):
            line = self._line("regs")
            words = line.split()
            if len(words) != 4 or words[:2] != ["reg", str(number)] or not words[3].isdigit():
                raise SimulatorError("regs: ombrix-sim answered %r for register %d" % (line, number))
            values.append(int(words[3]))
        return Regs(fpga == "fpga loaded", values)

    def registers(self):
        """The 20 register values."""
        return self.regs().registers

    def fpga_loaded(self):
        """Whether the instrument holds its FPGA image."""
        return self.regs().loaded

    # ---- The request log

    def log_size(self):
        """Where the log ends now: a `start` for what comes next."""
        return os.path.getsize(self._log())

    def log_lines(self, start=0):
        """The log's lines from byte `start` on."""
        with open(self._log(), "rb") as log:
            log.seek(start)
            return log.read().decode(errors="replace").splitlines()

    def writes(self, start=0):
        """The register writes logged from byte `start` on: [(register, value)]."""
        return logged_writes(self.log_lines(start))

    # ---- Stopping

    def stop(self):
        """Quits the simulator, killed if it has not ended by the deadline,
        and frees its pipes; its exit status. What it said on standard error
        that no wait read (a sanitizer's report, say) goes to this process's
        standard error, where pytest shows it with a failure. Stopping again
        does nothing."""
        if self._selector is None:
            return self.process.returncode
        self._selector.close()
        self._selector = None
        if self.process.poll() is None:
            try:
                self._send("quit")
            except BrokenPipeError:
                pass  # it is ending already
        try:
            _, err = self.process.communicate(timeout=self.deadline)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        if self._err is not None:
            unread = (self._buffers[self._err] + (err or b"")).decode(errors="replace")
            if unread.strip():
                sys.stderr.write(unread if unread.endswith("\n") else unread + "\n")
        return self.process.returncode

    # ---- Reading and writing

    def _log(self):
        if self.log_path is None:
            raise ValueError("this simulator keeps no log: start it with log=PATH")
        return self.log_path

    def _send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def _expect_slave(self, what):
        slave = self._line(what)
        if not slave.startswith("slave "):
            raise SimulatorError("%s: ombrix-sim answered %r, not its pseudo-terminal" % (what, slave))
        link = self._line(what)
        if link != "link " + self.link:
            raise SimulatorError("%s: ombrix-sim answered %r, not its link %s" % (what, link, self.link))
        self.slave = slave[len("slave "):]

    def _take_line(self, fd):
        buffer = self._buffers[fd]
        if b"\n" not in buffer:
            return None
        line, self._buffers[fd] = buffer.split(b"\n", 1)
        return line.decode(errors="replace")

    def _line(self, what):
        """The next line on standard output, for the command `what`."""
        end = time.monotonic() + self.deadline
        while True:
            line = self._take_line(self._out)
            if line is not None:
                return line
            if self._err is not None:
                complaint = self._take_line(self._err)
                if complaint is not None:
                    raise SimulatorError("%s: %s" % (what, complaint))
            left = end - time.monotonic()
            ready = self._selector.select(left) if left > 0 else []
            if not ready:
                raise SimulatorError("%s: ombrix-sim said nothing for %g s%s" % (what, self.deadline, self._tail()))
            for key, _ in ready:
                chunk = os.read(key.fd, 65536)
                if chunk:
                    self._buffers[key.fd] += chunk
                elif key.fd == self._out:
                    raise SimulatorError("%s: ombrix-sim ended (%s)%s" % (what, self._ending(), self._tail()))
                else:
                    self._selector.unregister(key.fd)  # standard error closed: output still to read

    def _ending(self):
        try:
            status = self.process.wait(timeout=self.deadline)
        except subprocess.TimeoutExpired:
            return "its output closed, still running"
        if self._err is not None:
            said = (self._buffers[self._err] + self.process.stderr.read()).decode(errors="replace").strip()
            self._buffers[self._err] = b""  # told here, not again when stopped
            if said:
                return "exit status %d: %s" % (status, said)
        return "exit status %d" % status

    def _tail(self, count=5):
        """The end of the log, to show with a failure."""
        if self.log_path is None:
            return ""
        try:
            lines = self.log_lines()[-count:]
        except OSError:
            return ""
        return "; the end of its log:\n" + "\n".join(lines) if lines else ""
