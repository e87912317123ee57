"""ombrixd as SCPI clients see it: PyVISA sessions (and raw sockets for what
PyVISA cannot send) against the server running on the simulated
instrument."""

import os
import re
import socket
import struct
import threading

import pytest

from conftest import DEADLINE, Server, open_session, read_line, rss_kib, sanitized, wait_until
from ombrix_sim import Simulator, write_image

# Register numbers: 0, 1 generator period (ticks - 1); 2, 3 dead time; for
# channel n: 3n+1 delay, 3n+2 duration (ticks - 1), 3n+3 mode; 19 enable.
ENABLE = 19


def delay_register(channel):
    return 3 * channel + 1


def error(inst):
    return inst.query("SYST:ERR?")


def test_identity_and_common_commands(inst):
    # The simulator is on a pseudo-terminal: no USB bridge to give a serial number.
    assert re.fullmatch(r"Ombrix,Ombrix-5,0,\d+\.\d+\.\d+", inst.query("*IDN?"))
    assert inst.query("SYST:VERS?;CONN?;*TST?;*OPC?") == "1999.0;1;0;1"
    assert inst.query("SYST:INFO?").startswith('"Ombrix-5')
    inst.write("*ESE 36;*WAI;*OPC")
    assert inst.query("*ESE?;*ESR?;*ESR?;*STB?") == "36;1;0;0"
    inst.write("NO:SUCH")
    assert inst.query("*STB?;*ESR?") == "36;32"
    inst.write("*CLS")
    assert inst.query("SYST:ERR:COUN?;SYST:ERR?") == '0;0,"No error"'


def test_every_parameter_command_reaches_the_instrument(rig, inst):
    inst.write("*RST")
    cases = [
        # command, query, reply, register, register value
        ("CHAN2:DEL 1.5US", "CHAN2:DEL?", "1.5000000E-06", 7, 150),
        ("chan3:widt 200ns", ":CHANNEL3:WIDTH?", "2.0000000E-07", 11, 19),
        (":CHANnel4:SOURce EXT1Rise", "CHAN4:SOUR?", "EXT1R", 15, 3),
        ("CHAN4:FORM PLOW", "CHAN4:FORM?", "PLOW", 15, 11),
        ("CHAN1:FORM LHIG", "CHAN1:FORM?", "LHIG", 6, 8),
        ("GEN2:PER 2MS", "GEN2:PER?", "2.0000000E-03", 1, 199999),
        ("TRIG1:DEAD 1E-6", "TRIG1:DEADTIME?", "1.0000000E-06", 2, 100),
        ("GEN1:STAT ON", "GEN1:STAT?", "1", ENABLE, 1),
        ("TRIG2:STAT 1", "TRIG2:STAT?", "1", ENABLE, 9),
        ("GENERATOR1:STATE OFF", "GEN1:STAT?", "0", ENABLE, 8),
        ("CHAN5:DEL 1US;WIDT 2US", "CHAN5:WIDT?;DEL?", "2.0000000E-06;1.0000000E-06", 17, 199),
        # Read back as the instrument holds it: 15 ns is one tick of 10 ns.
        ("CHAN5:DEL 15ns", "CHAN5:DEL?", "1.0000000E-08", 16, 1),
        ("CHAN5:WIDT 0.125us", "CHAN5:WIDT?", "1.3000000E-07", 17, 12),
    ]
    for command, query, reply, register, value in cases:
        inst.write(command)
        assert inst.query(query) == reply, command
        assert rig.sim.registers()[register] == value, command
    assert error(inst) == '0,"No error"'


@pytest.mark.parametrize("line, code", [
    ("NO:SUCH:COMMand", '-113,"Undefined header;NO:SUCH:COMMand"'),
    ("CHAN1:DEL", '-109,"Missing parameter'),
    ("CHAN1:DEL ON", '-104,"Data type error'),
    ("CHAN1:DEL 20", '-222,"Data out of range;CHANnel1:DELay 20 s is above 10 s"'),
    ("CHAN1:DEL? MAXI", '-108,"Parameter not allowed'),
    ("CHAN1:WIDT -1", '-222,"Data out of range'),
    ("CHAN1:SOUR EXT9Rise", '-224,"Illegal parameter value'),
    ("CHAN1:DEL? 1", '-108,"Parameter not allowed'),
    ("CHAN6:DEL 1US", '-114,"Header suffix out of range'),
    ("CHAN1:DEL 1 US US", '-103,"Invalid separator'),
    ("CHAN1:DEL 1PS", '-131,"Invalid suffix'),
])
def test_errors_change_nothing(rig, inst, line, code):
    before = inst.query("CHAN1:DEL?;WIDT?;SOUR?")
    registers = rig.sim.registers()
    inst.write(line)
    assert error(inst).startswith(code)
    assert error(inst) == '0,"No error"'
    assert inst.query("CHAN1:DEL?;WIDT?;SOUR?") == before
    assert rig.sim.registers() == registers


def test_learn_restores_the_setup_on_the_instrument(rig, inst):
    inst.write("*RST;:CHAN2:DEL 1.5US;WIDT MIN;SOUR EXT1F;FORM PLOW;:GEN2:PER MAX;STAT ON;:TRIG1:DEAD 40NS")
    learnt = inst.query("*LRN?")
    registers = rig.sim.registers()
    assert inst.query("*RST;*OPC?") == "1"
    assert rig.sim.registers() != registers
    inst.write(learnt)
    assert inst.query("*OPC?;:SYST:ERR:ALL?") == '1;0,"No error"'
    assert rig.sim.registers() == registers
    assert inst.query("*LRN?") == learnt


def test_status_of_an_absent_instrument_and_what_is_refused(rig, inst):
    assert inst.query("*OPT?;*SRE 8;*SRE?;:STAT:QUES:ENAB 512;:STAT:QUES:COND?;*STB?") == "0;8;0;0"
    rig.sim.unplug()
    wait_until(lambda: inst.query("STAT:QUES:COND?") == "512", what="the instrument absent")
    assert inst.query("*STB?") == str(8 | 64)
    rig.sim.plug()
    rig.online(inst)
    condition, event, again, stb = inst.query("STAT:QUES:COND?;:STAT:QUES?;:STAT:QUES?;*STB?").split(";")
    assert (condition, again, stb) == ("0", "0", "0")
    assert int(event) & 512, "the absence latched (not ready may have latched too, while it loaded)"
    inst.write("*TRG;BOGUS")
    assert inst.query("SYST:ERR:ALL?").startswith('-241,"Hardware missing;*TRG: ')
    assert inst.query("SYST:ERR:ALL?") == '0,"No error"'


def test_the_error_queue_holds_twenty(inst):
    inst.write(";".join(["BAD"] * 25))
    assert inst.query("SYST:ERR:COUN?") == "20"
    entries = [error(inst) for _ in range(21)]
    assert entries[:19] == ['-113,"Undefined header;BAD"'] * 19
    assert entries[19:] == ['-350,"Queue overflow"', '0,"No error"']


def test_a_refused_write_keeps_the_value(rig, inst):
    rig.sim.command("fault busy 1")
    inst.write("CHAN1:WIDT 5US")
    assert error(inst) == '-240,"Hardware error;Tx data error: device busy."'
    assert inst.query("CHAN1:WIDT?") == "5.0000000E-06"


def test_slots_and_named_setups_share_the_store(rig, inst):
    inst.write("*RST;CHAN1:DEL 7US;*SAV 3;CHAN1:DEL 1US")
    assert inst.query("*OPC?") == "1"
    assert os.path.exists(os.path.join(rig.store, "slot3.ini"))
    inst.write("*RCL 3")
    assert inst.query("CHAN1:DEL?") == "7.0000000E-06"
    assert rig.sim.registers()[delay_register(1)] == 700

    # A setup stored by another front (here a copy of the file) is recalled by name.
    with open(os.path.join(rig.store, "slot3.ini")) as src, open(os.path.join(rig.store, "from-cli.ini"), "w") as dst:
        dst.write(src.read().replace("Delay=7", "Delay=8", 1))
    inst.write('SETup:SAVE "probe_1.a";:SETUP:RECALL \'from-cli\'')
    assert inst.query("CHAN1:DEL?") == "8.0000000E-06"
    assert inst.query("SETup:CATalog?") == '"from-cli","probe_1.a","slot3"'
    inst.write('SETUP:DEL "probe_1.a"')
    assert inst.query("SETUP:CAT?") == '"from-cli","slot3"'
    assert error(inst) == '0,"No error"'

    for line, code in [('SETUP:REC "nothing"', '-256,"File name not found;No setup named nothing"'),
                       ('SETUP:DEL "nothing"', '-256,"File name not found;No setup named nothing"'),
                       ("*RCL 9", '-256,"File name not found;No setup in slot 9"'),
                       ('SETUP:SAVE "../x"', '-224,"Illegal parameter value'),
                       ("*SAV 10", '-222,"Data out of range')]:
        inst.write(line)
        assert error(inst).startswith(code), line
    assert sorted(os.listdir(rig.store)) == ["from-cli.ini", "slot3.ini"]
    assert not os.path.exists(os.path.join(rig.folder, "config", "Ombrix", "x.ini"))


def test_reset_sends_the_safe_setup(rig, inst):
    inst.write("CHAN2:DEL 3US;:GEN1:STAT ON;:CHAN2:SOUR GEN2;:TRIG1:STAT ON")
    inst.write("*RST")
    assert inst.query("CHAN2:DEL?;SOUR?;:GEN1:STAT?") == "0.0000000E+00;OFF;0"
    registers = rig.sim.registers()
    assert (registers[0], registers[delay_register(2)], registers[8], registers[ENABLE]) == (999, 0, 99, 0)
    assert [registers[3 * channel + 3] for channel in range(1, 6)] == [0] * 5, "every channel quiet"


def test_a_reset_with_the_line_up_is_loaded_and_resent(rig, inst):
    inst.write("CHAN3:DEL 3US")
    assert inst.query("*OPC?") == "1"
    rig.sim.reset()

    def reloaded():
        loaded, registers = rig.sim.regs()
        return loaded and registers[delay_register(3)] == 300
    wait_until(reloaded, what="the image and the setup sent again")
    wait_until(lambda: inst.query("SYST:CONN?;*TST?") == "1;0", what="the instrument online again")


def test_without_a_loadable_image_the_instrument_is_unusable(rig, inst):
    aside = rig.image + ".away"
    os.rename(rig.image, aside)
    try:
        rig.sim.reset()
        wait_until(lambda: inst.query("SYST:CONN?") == "0", what="the instrument unusable")
        assert inst.query("*TST?") == "1"
        assert inst.query("SYST:ERR?") == f'-330,"Self-test failed;Cannot open file {rig.image}: No such file or ' \
                                          'directory"'
    finally:
        os.rename(aside, rig.image)
    rig.online(inst)


def test_a_second_server_on_a_held_port_exits_3_and_leaves_the_state_alone(rig, inst, tmp_path):
    inst.write("CHAN4:DEL 4US")
    assert inst.query("*OPC?") == "1"
    state = os.path.join(rig.folder, "state.ini")
    wait_until(lambda: os.path.exists(state) and "Delay=4\n" in open(state).read(), what="the state saved")
    before = open(state).read()
    second = Server(str(tmp_path), ["--port", rig.sim.link, "--cfg-file", rig.image, "--state", state],
                    expect_start=False)
    assert second.wait() == 3
    assert "in use by another program" in second.log(), second.log()
    assert open(state).read() == before


def test_changes_while_unplugged_arrive_on_recognition(rig, inst):
    rig.sim.unplug()
    wait_until(lambda: inst.query("SYST:CONN?") == "0", what="the instrument absent")
    assert inst.query("SYST:INFO?") == '""'
    inst.write("CHAN3:DEL 3US")
    assert inst.query("CHAN3:DEL?;:SYST:ERR?") == '3.0000000E-06;0,"No error"'
    rig.sim.plug()
    rig.online(inst)
    loaded, registers = rig.sim.regs()
    assert loaded
    assert registers[delay_register(3)] == 300


def test_fpga_load_uploads_again_and_sends_all(rig, inst):
    assert inst.query("CHAN4:DEL 4US;*OPC?") == "1"
    rig.sim.reset()  # a power cycle: no image, registers cleared
    assert rig.sim.regs() == (False, [0] * 20)
    inst.write("FPGA:LOAD")
    assert inst.query("*OPC?;:SYST:ERR?") == '1;0,"No error"'
    loaded, registers = rig.sim.regs()
    assert loaded
    assert registers[delay_register(4)] == 400


def test_two_clients_keep_their_own_queues_and_never_interleave(rig, inst):
    other = rig.session()
    try:
        inst.write("BAD")
        assert error(other) == '0,"No error"'
        assert error(inst).startswith("-113")
        assert inst.query("CHAN2:DEL 4US;*OPC?") == "1"
        assert other.query("CHAN2:DEL?") == "4.0000000E-06"

        # Two setups that differ in every delay, recalled by both clients at
        # once: every send-all on the line is one setup whole.
        inst.write("*RST;" + ";".join(f":CHAN{n}:DEL 1US" for n in range(1, 6)) + ";*SAV 1")
        inst.write(";".join(f":CHAN{n}:DEL 2US" for n in range(1, 6)) + ";*SAV 2")
        assert inst.query("*OPC?") == "1"
        start = rig.sim.log_size()

        replies = []

        def recall(session, slot):
            replies.extend(session.query(f"*RCL {slot};*OPC?") for _ in range(15))

        threads = [threading.Thread(target=recall, args=(s, n)) for s, n in ((inst, 1), (other, 2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(DEADLINE * 3)
        assert replies == ["1"] * 30
        writes = rig.sim.writes(start)
        assert len(writes) == 30 * 20
        for k in range(0, len(writes), 20):
            delays = {value for register, value in writes[k:k + 20] if register in (4, 7, 10, 13, 16)}
            assert len(delays) == 1, f"send-all {k // 20} mixes setups: {writes[k:k + 20]}"
        assert error(inst) == '0,"No error"' and error(other) == '0,"No error"'
    finally:
        other.close()


def test_a_slow_instrument_stalls_no_other_client(rig, inst):
    other, slow = rig.server.connect(), rig.server.connect()
    assert ask(other, "*OPC?") == "1" and ask(slow, "*OPC?") == "1"
    rig.sim.command("fault late 2 90")  # the next replies start 90 ms late (the poll's may be one)
    slow.sendall(b"CHAN1:WIDT 4US;*OPC?\n")
    # The set is under way once the setup holds the value; the other client
    # is answered while it waits for the instrument.
    wait_until(lambda: ask(other, "CHAN1:WIDT?") == "4.0000000E-06", what="the set under way")
    slow.setblocking(False)
    with pytest.raises(BlockingIOError):
        slow.recv(100)
    slow.setblocking(True)
    assert read_line(slow) == "1"
    assert ask(slow, "SYST:ERR?") == '0,"No error"'
    rig.sim.command("clear")


# ---- Start, state and shutdown ---------------------------------------------------------


def test_the_state_survives_a_restart(tmp_path, visa):
    sim = Simulator(tmp_path / "instrument")
    state = str(tmp_path / "state.ini")
    image = write_image(str(tmp_path / "image.fpga"))
    args = ["--port", sim.link, "--state", state, "--cfg-file", image]
    try:
        server = Server(str(tmp_path), args)
        inst = open_session(visa, server)
        inst.write("CHAN5:WIDT 3US;:CHAN5:SOUR EXT2F")
        assert inst.query("*OPC?") == "1"
        raw = server.connect()
        assert ask(raw, "*OPC?") == "1"
        assert server.stop() == 0
        assert raw.recv(100) == b"", "clients are closed"
        inst.close()
        assert "state saved" in server.log()
        with open(state) as f:
            text = f.read()
        assert "[ChannelE]\nDelay=0\nDuration=3\nPolarity=0\nMode=6\n" in text.replace("\r\n", "\n")

        # The port was let go: a new server opens it and starts from the state.
        server = Server(str(tmp_path), args)
        inst = open_session(visa, server)
        assert inst.query("CHAN5:WIDT?;SOUR?") == "3.0000000E-06;EXT2F"
        inst.close()
        assert server.stop() == 0
    finally:
        sim.stop()


@pytest.mark.parametrize("content, why", [
    ("not a setup\n", "is not a setting"),
    ("[ChannelB]\nDelay=20000000\n", "delayB: 20000000 us is above 10000000 us"),
    ("[ChannelB]\nDelay=2,5\n", "[ChannelB] Delay=2,5: not a number"),
])
def test_a_broken_state_file_is_set_aside_whole(tmp_path, content, why):
    state = tmp_path / "state.ini"
    state.write_text(content)
    server = Server(str(tmp_path), ["--port", str(tmp_path / "none"), "--state", str(state),
                                    "--listen", "127.0.0.1:0"])
    try:
        assert "warning: " in server.log() and why in server.log() and str(state) + ".bad" in server.log()
        assert (tmp_path / "state.ini.bad").read_text() == content
    finally:
        assert server.stop() == 0
    assert b"Delay=0\r\n" in state.read_bytes(), "the safe setup kept from then on"


@pytest.mark.parametrize("args, why", [
    (["--listen", "0.0.0.0:0"], "is not a loopback address: name the clients that may connect with --allow"),
    (["--listen", "127.0.0.1:0", "--allow", "10.0.0.0/33"], "--allow \"10.0.0.0/33\" is not a network"),
    (["--listen", "127.0.0.1:0", "--port", "LPT1"], 'Unknown port "LPT1"'),
])
def test_refused_starts(tmp_path, args, why):
    server = Server(str(tmp_path), ["--port", str(tmp_path / "none")] + args, expect_start=False)
    assert server.wait() == 2
    assert why in server.log()


# ---- Network access and hostile clients --------------------------------------------------
# A server whose instrument is absent: these are about the network side.


@pytest.fixture
def lone(tmp_path):
    servers = []

    def start(*args):
        server = Server(str(tmp_path), ["--port", str(tmp_path / "none"), "--state", str(tmp_path / "s.ini")]
                        + list(args))
        servers.append(server)
        return server

    yield start
    for server in servers:
        assert server.stop() == 0


def ask(sock, line):
    sock.sendall(line.encode() + b"\n")
    return read_line(sock)


def test_who_may_connect(lone):
    server = lone("--allow", "10.0.0.0/8,fd00::/8")
    sock = server.connect()
    try:
        assert sock.recv(100) == b""
    except ConnectionResetError:
        pass
    wait_until(lambda: "refused 127.0.0.1:" in server.log(), what="the refusal logged")
    assert server.stop() == 0  # it owns the state file

    server = lone("--allow", "127.0.0.1/32")
    assert ask(server.connect(), "*OPC?") == "1"


def test_ipv6_loopback(lone):
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    server = lone("--listen", "[::1]:0")
    assert ask(server.connect(socket.AF_INET6), "SYST:VERS?") == "1999.0"


def test_one_client_too_many_is_told_and_closed(lone):
    server = lone("--max-clients", "2")
    first, second = server.connect(), server.connect()
    assert ask(first, "*OPC?") == "1" and ask(second, "*OPC?") == "1"
    third = server.connect()
    assert "too many clients (at most 2)" in read_line(third)
    assert third.recv(100) == b""
    first.close()
    wait_until(lambda: ask(server.connect(), "*OPC?") == "1", what="a free place")
    assert ask(second, "*OPC?") == "1"


def test_hostile_input_harms_no_one(lone):
    server = lone()
    observer = server.connect()
    assert ask(observer, "*OPC?") == "1"  # accepted: counted in the baseline
    baseline = server.open_fds()

    # A line over 64 KiB: an error, and the rest of that line is dropped.
    long_line = server.connect()
    long_line.sendall(b"X" * 70000 + b";*OPC?\n*IDN?\n")
    assert read_line(long_line).startswith("Ombrix,Ombrix-5,0,")
    assert ask(long_line, "SYST:ERR?").startswith('-363,"Input buffer overrun')
    long_line.sendall(b"Y" * 40000)
    long_line.sendall(b"Y" * 40000 + b"\n")
    assert ask(long_line, "SYST:ERR?").startswith("-363")

    # Binary bytes.
    binary = server.connect()
    binary.sendall(bytes(range(256)) + b"\n\x00\xff\n")
    assert ask(binary, "SYST:ERR?").startswith("-101")
    assert ask(binary, "*OPC?") == "1"

    # Half a line, then silence: the others go on; the rest comes later.
    half = server.connect()
    half.sendall(b"SYST:VE")
    assert ask(observer, "*OPC?") == "1"
    half.sendall(b"RS?\n")
    assert read_line(half) == "1999.0"

    # A client that never reads its replies is dropped.
    deaf = server.connect(rcvbuf=4096)
    burst = b"*IDN?;*IDN?;*IDN?;*IDN?\n" * 2000
    sent = 0
    try:
        while sent < 200 * len(burst):
            deaf.sendall(burst)
            sent += len(burst)
    except OSError:
        pass
    wait_until(lambda: "does not read its replies" in server.log(), what="the deaf client dropped")
    assert ask(observer, "SYST:VERS?") == "1999.0"

    # A thousand connections that come and go, some with half a command.
    for k in range(1000):
        s = socket.create_connection((server.host, server.port), timeout=DEADLINE)
        if k % 3 == 0:
            s.sendall(b"CHAN1:DE")
        s.close()
    for s in (long_line, binary, half, deaf):
        s.close()
    wait_until(lambda: server.open_fds() <= baseline, what="every connection closed")
    assert ask(observer, "*OPC?") == "1"
    assert server.process.poll() is None


def closed_by_server(sock):
    try:
        return sock.recv(100) == b""
    except ConnectionResetError:
        return True


def test_a_line_of_many_queries_is_held_to_the_reply_bound(lone, tmp_path):
    # 200 setups with the longest names: each SETup:CATalog? answers 13 KiB,
    # and one line of them would gather some 175 MB before it ends.
    store = tmp_path / "config" / "Ombrix" / "setups"
    store.mkdir(parents=True)
    for k in range(200):
        (store / f"{k:03d}".ljust(64, "n")).with_suffix(".ini").touch()
    server = lone()
    observer = server.connect()
    assert ask(observer, "SETup:CATalog?").count(",") == 199
    peak = rss_kib(server.process.pid, "VmHWM")

    flood = server.connect()
    line = ":SET:CAT?" + ";CAT?" * ((64 * 1024 - 9) // 5)  # the longest line taken
    flood.sendall(line.encode() + b"\n")
    wait_until(lambda: "does not read its replies (more than 1048576 bytes wait)" in server.log(),
               what="the client dropped")
    assert closed_by_server(flood)
    flood.close()
    assert ask(observer, "*OPC?") == "1"
    if not sanitized(server.process.pid):
        assert rss_kib(server.process.pid, "VmHWM") - peak <= 16 * 1024


def keepalive_seconds(server, client):
    """The keepalive timer of the server's end of `client`'s connection, in
    seconds; None while it does not run (or another timer takes its place)."""
    def address(host, port):
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(host))[0], port)

    local, remote = address(server.host, server.port), address(*client.getsockname())
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[1:3] == [local, remote]:
                timer, when = fields[5].split(":")
                return int(when, 16) / os.sysconf("SC_CLK_TCK") if timer == "02" else None
    return None


def test_accepted_connections_probe_a_silent_peer(lone):
    # A peer that vanished is probed after 60 s of silence (then every 10 s,
    # three times), instead of the system's two hours.
    server = lone()
    sock = server.connect()
    assert ask(sock, "*OPC?") == "1"  # accepted
    seconds = wait_until(lambda: keepalive_seconds(server, sock), what="the keepalive timer running")
    assert 0 < seconds <= 60


@pytest.mark.parametrize("sent, replies", [
    (b"*IDN?", r"Ombrix,Ombrix-5,0,[^\n]+\n"),
    (b"*OPC?\nSYST:VERS?\r", r"1\n1999\.0\n"),
    (b"SYST:VERS?;:SETup:CATalog?", r'1999\.0;""\n'),  # reads the disk: run as a job
])
def test_a_last_line_without_lf_is_answered_before_the_close(lone, sent, replies):
    sock = lone().connect()
    sock.sendall(sent)
    sock.shutdown(socket.SHUT_WR)
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    assert re.fullmatch(replies, data.decode()), data
