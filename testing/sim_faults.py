"""The simulator's faults as the servers' fault campaigns use them: which
fault a write meets, what the client is then told, and how to read the
simulator's request log (ombrix-sim --log) to see what took the fault."""

from ombrix_sim import WRITE_REQUEST

IO_ERROR = "IO error: device not responding"

# Fault as the simulator takes it, and the write's error text (None: the
# write succeeds).
FAULTS = [
    ("silent", IO_ERROR),
    ("busy", "Tx data error: device busy."),
    ("not-ready", "Tx data error: device not ready."),
    ("bad-crc", IO_ERROR),
    ("truncated", IO_ERROR),
    ("garbage 1 600", IO_ERROR),
    ("slow 1 20", None),  # 20 ms between bytes: within the time-out
    ("slow 1 150", IO_ERROR),
    ("late 1 50", None),
    ("late 1 150", IO_ERROR),
    ("long", None),  # 255 data bytes
]

# One test name per fault: its name, and its number where it has one.
FAULT_IDS = [f.split()[0] + ("" if len(f.split()) < 3 else "-" + f.split()[2]) for f, _ in FAULTS]


def write_took_fault(lines):
    """Whether the first register write in these lines of the simulator's log
    was answered under a fault (a poll may have taken it instead)."""
    for k, line in enumerate(lines):
        if WRITE_REQUEST in line:
            return k + 1 < len(lines) and "[fault" in lines[k + 1]
    return False


def served_after_fault(lines):
    """Whether the simulator answered a request after the faulted reply: by
    then it has sent everything it still owed."""
    hit = next((k for k, line in enumerate(lines) if "[fault" in line), None)
    return hit is not None and any(line.startswith("ombrix-sim: reply") for line in lines[hit + 1:])
