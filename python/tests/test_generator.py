"""A Generator against the simulated instrument: properties, errors, the FPGA
upload, closing, ports and threads."""

import math
import os
import threading

import pytest

import ombrix

# unit, key, property, value written, value read back, register, register value.
# Walked in order on one instrument: the mode and enable registers are shared,
# so their rows show what the earlier rows left there.
PROPERTIES = [
    ("channel", "A", "delay", 1.5e-6, 1.5e-6, 4, 150),
    ("channel", 2, "width", 200e-9, 200e-9, 8, 19),
    ("channel", "c", "delay", 1.234567e-6, 1.23e-6, 10, 123),  # the instrument's 10 ns
    ("channel", 5, "delay", 10.0, 10.0, 16, 1_000_000_000),
    ("channel", "E", "width", "2.5ms", 2.5e-3, 17, 249_999),
    ("channel", "D", "output", "pulse-low", "pulse-low", 15, 8),
    ("channel", "D", "source", "ext2-fall", "ext2-fall", 15, 14),
    ("channel", "D", "output", "pulse-high", "pulse-high", 15, 6),
    ("channel", "D", "output", "level-high", "level-high", 15, 8),
    ("generator", 1, "period", 10e-6, 10e-6, 0, 999),
    ("generator", 2, "period", 20e-9, 20e-9, 1, 1),
    ("trigger", 1, "dead_time", 3e-6, 3e-6, 2, 300),
    ("trigger", 2, "dead_time", 2.5e-3, 2.5e-3, 3, 250_000),
    ("generator", 1, "enabled", True, True, 19, 0b0001),
    ("trigger", 2, "enabled", True, True, 19, 0b1001),
    ("generator", 1, "enabled", False, False, 19, 0b1000),
    ("trigger", 1, "enabled", "on", True, 19, 0b1100),
    ("generator", 2, "enabled", 1, True, 19, 0b1110),
]


def test_every_property_writes_its_register_and_reads_back_in_seconds(gen, sim):
    for row in PROPERTIES:
        unit, key, name, value, back, register, raw = row
        target = getattr(gen, unit)[key]
        setattr(target, name, value)
        assert sim.registers()[register] == raw, row
        assert getattr(target, name) == back, row
    assert gen.channel["b"] is gen.channel[2]
    assert gen.get("DELAYa") == 1.5e-6
    gen.set("sourceE", "gen2")
    assert gen.channel["E"].source == "gen2"


# unit, key, property, value, exception, what its text must say
REFUSED = [
    ("channel", "A", "delay", 20.0, ValueError,
     "delayA: 20000000 us is above 10000000 us (delayA takes seconds, 0 s .. 10 s)"),
    ("channel", "B", "width", 0.0, ValueError, "durationB: 0 us is below 0.01 us"),
    ("generator", 1, "period", 1e-9, ValueError, "period1: 0.001 us is below 0.02 us"),
    ("trigger", 2, "dead_time", -1e-6, ValueError, "dead2"),
    ("channel", "A", "delay", math.nan, ValueError, "delayA"),
    ("channel", "A", "delay", 2**1100, ValueError, "delayA: INF us is above 10000000 us"),  # beyond a double
    ("generator", 2, "enabled", -2**1100, ValueError, "enable2: -INF is neither on (1) nor off (0)"),
    ("channel", "A", "delay", "soon", ValueError, "delayA: \"soon\" is not a time"),
    ("channel", "C", "source", "up", ValueError, "ext1-rise"),
    ("channel", "C", "output", "sideways", ValueError, "level-low"),
    ("generator", 2, "enabled", 2, ValueError, "enable2"),
    ("channel", "A", "delay", True, TypeError, "delayA takes seconds"),
    ("channel", "A", "source", 3, TypeError, "sourceA takes one of 'off'"),
    ("generator", 1, "enabled", 0.5, TypeError, "enable1 takes True or False"),
]


def test_refused_values_raise_and_send_nothing(gen, sim):
    before = sim.registers()
    for unit, key, name, value, error, text in REFUSED:
        with pytest.raises(error) as raised:
            setattr(getattr(gen, unit)[key], name, value)
        assert text in str(raised.value), (name, value)
    assert sim.registers() == before
    with pytest.raises(KeyError, match="the parameters are period1"):
        gen.get("delayF")
    with pytest.raises(AttributeError):
        gen.channel["A"].widht = 1e-6  # a misspelt property is no new attribute


def test_a_nul_in_a_text_is_refused_before_the_library_sees_it(gen, sim, start_sim, image, tmp_path, monkeypatch):
    # The library would read each text only up to the NUL: "keepme\0../x" as
    # "keepme", "1us\0junk" as "1us".
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    kept, other = ombrix.Setup(), ombrix.Setup()
    kept["delayA"] = 2e-6
    other["delayA"] = 3e-6
    for name in ("keepme", "a"):
        ombrix.setups.save(name, kept)
    kept.save(tmp_path / "keepme.ini")
    saved = (tmp_path / "keepme.ini").read_bytes()
    gen.channel["A"].delay = 1.5e-6
    registers = sim.registers()
    free = start_sim()  # a port no Generator holds

    refused = [  # the call, exception, what its text must say
        (lambda: ombrix.setups.delete("keepme\0../x"), ValueError, "a setup name holds a NUL character: 'keepme\\x00"),
        (lambda: ombrix.setups.save("a\0b", other), ValueError, "a setup name holds"),
        (lambda: ombrix.setups.load("keepme\0"), ValueError, "a setup name holds"),
        (lambda: other.save(str(tmp_path / "keepme.ini\0x")), ombrix.OmbrixFileError, "a setup file holds"),
        (lambda: ombrix.Setup.load(tmp_path / "keepme.ini\0x"), ombrix.OmbrixFileError, "a setup file holds"),
        (lambda: other.__setitem__("delayA", "1us\0junk"), ValueError, "a value of delayA holds"),
        (lambda: setattr(gen.channel["A"], "delay", "1us\0junk"), ValueError, "a value of delayA holds"),
        (lambda: gen.apply(bytes(tmp_path / "keepme.ini") + b"\0x"), ombrix.OmbrixFileError, "a setup file holds"),
        (lambda: gen.load_fpga(str(image) + "\0x"), ombrix.OmbrixFileError, "an FPGA image file holds"),
        (lambda: ombrix.Generator(free.link + "\0x"), ombrix.OmbrixError, "a port holds"),
    ]
    for call, error, text in refused:
        with pytest.raises(error) as raised:
            call()
        assert text in str(raised.value), text
    assert ombrix.setups.names() == ["a", "keepme"]
    assert ombrix.setups.load("a") == kept
    assert (tmp_path / "keepme.ini").read_bytes() == saved
    assert other["delayA"] == 3e-6
    assert sim.registers() == registers


@pytest.mark.parametrize("unit, key, error, allowed", [
    ("channel", "F", KeyError, "'A' .. 'E' or 1 .. 5"),
    ("channel", 0, IndexError, "'A' .. 'E' or 1 .. 5"),
    ("channel", 6, IndexError, "'A' .. 'E' or 1 .. 5"),
    ("channel", True, KeyError, "'A' .. 'E' or 1 .. 5"),
    ("channel", 1.0, KeyError, "'A' .. 'E' or 1 .. 5"),
    ("generator", 3, IndexError, "use 1 .. 2"),
    ("generator", "1", KeyError, "use 1 .. 2"),
    ("trigger", 0, IndexError, "use 1 .. 2"),
    ("trigger", "A", KeyError, "use 1 .. 2"),
])
def test_units_outside_the_instrument_name_what_is_allowed(gen, unit, key, error, allowed):
    with pytest.raises(error, match=allowed):
        getattr(gen, unit)[key]


def test_units_iterate_in_order(gen):
    assert [c.name for c in gen.channel] == ["A", "B", "C", "D", "E"]
    assert [g.name for g in gen.generator] == ["1", "2"]
    assert len(gen.trigger) == 2


@pytest.mark.parametrize("fault, error, code, text", [
    ("busy 1", ombrix.OmbrixBusyError, -6, "Tx data error: device busy."),
    ("not-ready 1", ombrix.OmbrixNotReadyError, -5, "Tx data error: device not ready."),
    ("silent 1", ombrix.OmbrixNoReplyError, -7, "IO error: device not responding"),
    ("bad-crc 1", ombrix.OmbrixNoReplyError, -7, "IO error: device not responding"),
])
def test_instrument_refusing_raises_its_cause(gen, sim, fault, error, code, text):
    sim.command("fault " + fault)
    with pytest.raises(error) as raised:
        gen.channel["A"].delay = 2e-6
    assert type(raised.value) is error and isinstance(raised.value, ombrix.OmbrixError)
    assert raised.value.code == code
    assert str(raised.value) == text
    gen.channel["A"].delay = 3e-6  # the fault was for one request
    assert sim.registers()[4] == 300


def test_an_instrument_without_its_image_is_not_ready(sim, image):
    with ombrix.Generator(sim.link) as gen:
        with pytest.raises(ombrix.OmbrixNotReadyError, match="Rx data error: device not ready.") as raised:
            gen.setup
        assert raised.value.code == -5
        with pytest.raises(ombrix.OmbrixNotReadyError):
            gen.channel["A"].delay = 1e-6
        gen.load_fpga(image)
        gen.channel["A"].delay = 1e-6


def test_fpga_upload_reports_progress_and_failures(sim, image, tmp_path):
    with ombrix.Generator(sim.link) as gen:
        assert gen.info.startswith("Ombrix-5")
        data = image.read_bytes()
        seen = []
        gen.load_fpga(data, progress=seen.append)
        assert len(seen) == math.ceil(len(data) / 200)
        assert seen == sorted(seen) and seen[-1] == 1.0
        assert "FPGA loaded" in gen.info

        def fail(fraction):
            raise RuntimeError("stop at %g" % fraction)

        with pytest.raises(RuntimeError, match="stop at"):
            gen.load_fpga(bytearray(data), progress=fail)
        gen.channel["A"].delay = 1e-6  # the upload ran to its end all the same

        with pytest.raises(ombrix.OmbrixFileError, match="Cannot open file") as raised:
            gen.load_fpga(tmp_path / "none.fpga")
        assert isinstance(raised.value, OSError)
        with pytest.raises(ombrix.OmbrixError):
            gen.load_fpga(b"\x55" * 1000)  # an image the instrument does not take
        with pytest.raises(TypeError):
            gen.load_fpga(65536)


def test_closed_generator_raises_and_frees_its_port(sim, image):
    with ombrix.Generator(sim.link) as gen:
        channel = gen.channel["A"]
    assert gen.closed
    gen.close()  # twice is harmless
    for use in [lambda: channel.delay, lambda: setattr(channel, "delay", 1e-6), lambda: gen.info,
                lambda: gen.setup, lambda: gen.apply(ombrix.Setup()), lambda: gen.load_fpga(image)]:
        with pytest.raises(ombrix.OmbrixError, match="is closed"):
            use()
    assert "closed" in repr(gen)
    with ombrix.Generator(sim.link) as again:
        assert again.info.startswith("Ombrix-5")


def test_opening_tells_why_a_port_does_not_open(sim, tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("no tty here")
    with ombrix.Generator(sim.link):
        refused = [  # port, exception, code, what its text says
            (sim.link, ombrix.OmbrixPortBusyError, -8,
             "is in use by another program: pid %d (" % os.getpid()),
            ("/nonexistent/tty", ombrix.OmbrixNoDeviceError, -9, "/nonexistent/tty: no such device"),
            (str(notes), ombrix.OmbrixNoDeviceError, -10, "%s is not a serial device" % notes),
            ("COM9", ombrix.OmbrixError, -1, 'Unknown port "COM9"'),
        ]
        for port, error, code, text in refused:
            with pytest.raises(error) as raised:
                ombrix.Generator(port)
            assert type(raised.value) is error, port
            assert raised.value.code == code, port
            assert text in str(raised.value), port
    with ombrix.Generator(sim.link) as again:  # let go, it opens
        assert again.info.startswith("Ombrix-5")


def test_the_setup_is_the_one_in_force(sim, image, open_generator, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    first = open_generator(sim)
    first.generator[1].period = 1e-3
    first.generator[2].period = 2e-6
    first.channel["B"].delay = 1.234567e-6
    first.channel["B"].output = "level-high"
    first.channel["C"].output = "pulse-low"
    first.channel["C"].source = "ext1-rise"
    first.generator[2].enabled = True
    first.close()

    with ombrix.Generator(sim.link) as gen:  # knows nothing it did not read
        held = gen.setup
        assert held["delayB"] == 1.23e-6  # whole ticks
        assert (held["sourceB"], held["outputB"]) == ("off", "level-high")
        assert (held["sourceC"], held["outputC"]) == ("ext1-rise", "pulse-low")
        assert held["enable2"] is True and held["enable1"] is False
        ombrix.setups.save("night-run", held)
        gen.channel["B"].delay = 2e-6
        assert gen.setup["delayB"] == 2e-6
    assert ombrix.setups.load("night-run") == held

    # A new image starts with every register at 0 (periods below their
    # limits); loading one sends the safe setup, which can be saved and read.
    with ombrix.Generator(sim.link) as gen:
        gen.load_fpga(image)
        fresh = gen.setup
    assert fresh == ombrix.Setup()
    assert fresh["period1"] == 10e-6 and fresh["enable1"] is False
    fresh.save(tmp_path / "fresh.ini")
    assert ombrix.Setup.load(tmp_path / "fresh.ini") == fresh


def test_python_rounds_times_as_the_command_line_does(gen, sim):
    # Half ticks: 85e-9 * 1e6 is 0.08499999999999999, a tick short of "85ns".
    for value, ticks in [(85e-9, 9), (225e-9, 23), (1.205e-6, 121), (15e-9, 1), (125e-9, 13)]:
        gen.channel["A"].delay = value
        assert sim.registers()[4] == ticks, value
        gen.set("delayA", "%rs" % value)  # the same number as text, parsed by the library
        assert sim.registers()[4] == ticks, value
        s = ombrix.Setup()
        s["delayA"] = value
        gen.apply(s)
        assert sim.registers()[4] == ticks, value
        assert gen.channel["A"].delay == ticks / 1e8


def test_a_lone_source_the_register_cannot_keep_is_refused(sim, open_generator):
    first = open_generator(sim)
    first.channel["D"].output = "level-low"
    first.close()
    with ombrix.Generator(sim.link) as gen:
        before = sim.registers()
        with pytest.raises(ValueError, match="name outputD too") as raised:
            gen.channel["D"].source = "gen1"
        assert raised.value.code == -1
        assert sim.registers() == before
        gen.channel["D"].output = "pulse-high"  # first the output, then the source
        gen.channel["D"].source = "gen1"
        assert sim.registers()[15] == 1


def test_ports_list_devices_and_whether_they_open(sim, monkeypatch):
    monkeypatch.setenv("OMBRIX_COM3", sim.link)
    assert ombrix.Port("COM3", sim.link, True) in ombrix.ports()
    names = [port.name for port in ombrix.ports()]
    assert names[0] == "USB1" and "COM1" in names
    with ombrix.Generator("COM3") as gen:
        assert gen.info.startswith("Ombrix-5")
        assert ombrix.Port("COM3", sim.link, False) in ombrix.ports()


def test_two_generators_from_four_threads(start_sim, open_generator):
    sims = [start_sim(), start_sim()]
    gens = [open_generator(s) for s in sims]
    # Two threads on each Generator, each on a channel of its own.
    plan = [(gens[0], "B", 100), (gens[0], "C", 200), (gens[1], "B", 5000), (gens[1], "C", 6000)]
    start = threading.Barrier(len(plan))
    failures = []

    def drive(gen, letter, base):
        try:
            start.wait(timeout=10)
            channel = gen.channel[letter]
            for i in range(40):
                channel.delay = (base + i) * 1e-6
                assert channel.delay == pytest.approx((base + i) * 1e-6, abs=1e-12)
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=drive, args=row) for row in plan]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    # Registers 7 and 10 are the delays of channels B and C, in 10 ns ticks.
    assert [sims[0].registers()[r] for r in (7, 10)] == [13900, 23900]
    assert [sims[1].registers()[r] for r in (7, 10)] == [503900, 603900]
