"""Setups: values in SI units, setup files, applying them, the named store."""

import pytest

import ombrix


def test_a_new_setup_is_the_safe_one():
    s = ombrix.Setup()
    for name, parameter in ombrix.parameters.items():
        assert s[name] == parameter.default, name
        if parameter.kind == "switch":
            assert s[name] is False, name
    assert {s["source" + c] for c in "ABCDE"} == {"off"}
    assert {s["output" + c] for c in "ABCDE"} == {"pulse-high"}


def test_setup_values_in_package_units():
    s = ombrix.Setup()
    cases = [  # name, value, value read back
        ("delayA", 1.5e-6, 1.5e-6),
        ("DURATIONb", "200ns", 200e-9),
        ("period2", 10.0, 10.0),
        ("enable2", False, False),
        ("external1", "off", False),
        ("sourceC", "ext1-fall", "ext1-fall"),
        ("outputE", "LEVEL-LOW", "level-low"),
    ]
    for name, value, back in cases:
        s[name] = value
        assert s[name] == back, name
    assert len(s) == len(list(s)) == len(ombrix.parameters)
    assert list(s)[0] == next(iter(ombrix.parameters))

    with pytest.raises(ValueError) as raised:
        s["delayA"] = 20.0
    assert str(raised.value) == "delayA: 20000000 us is above 10000000 us (delayA takes seconds, 0 s .. 10 s)"
    assert s["delayA"] == 1.5e-6  # kept
    with pytest.raises(KeyError, match="delayF"):
        s["delayF"]
    with pytest.raises(KeyError):
        s["delayF"] = 1e-6
    with pytest.raises(TypeError):
        s["sourceA"] = 2
    assert "delaya" in s and "delayF" not in s


def test_setup_files_round_trip_and_bad_files_raise(tmp_path):
    s = ombrix.Setup()
    s["delayB"] = 2.5e-6
    s["sourceB"] = "gen2"
    path = tmp_path / "beamline.ini"
    s.save(path)
    back = ombrix.Setup.load(str(path))
    assert back == s
    copy = back.copy()
    copy["delayB"] = 1e-6
    assert back["delayB"] == 2.5e-6

    # Read strictly, as the command line reads them: refused with file and line.
    bad_files = [  # name, text, what the error says
        ("none.ini", None, "Cannot open file"),
        ("notes.ini", "[General]\nPort=COM1\n", r"notes.ini:1: unknown section \[General\]"),
        ("empty.ini", "; nothing here\n", "holds no instrument setting"),
        ("typo.ini", "[ChannelA]\nDelay=1\nDealy=2\n", "typo.ini:3: "),
        ("twice.ini", "[ChannelA]\nDelay=1\nDelay=2\n", "twice.ini:3: "),
        ("comma.ini", "[ChannelA]\nDelay=2,5\n", "comma.ini:2: "),
        ("far.ini", "[ChannelB]\nDelay=20000000\n", "far.ini:2: "),
    ]
    for name, text, says in bad_files:
        if text is not None:
            (tmp_path / name).write_text(text)
        with pytest.raises(ombrix.OmbrixFileError, match=says) as raised:
            ombrix.Setup.load(tmp_path / name)
        assert isinstance(raised.value, OSError) and raised.value.code == -4
    partial = tmp_path / "partial.ini"
    partial.write_text("[ChannelC]\nDelay=2.5\n")
    loaded = ombrix.Setup.load(partial)
    assert loaded["delayC"] == 2.5e-6
    assert loaded["enable1"] is False and loaded["sourceC"] == "off"  # the rest safe
    with pytest.raises(OSError):
        s.save(tmp_path / "notes.ini" / "x.ini")  # a folder that is a file


def test_applying_a_setup_sends_all_and_refuses_invalid_ones(gen, sim, tmp_path):
    s = ombrix.Setup()
    s["delayA"] = 1.5e-6
    s["durationE"] = 3e-6
    s["outputC"] = "pulse-low"
    s["enable2"] = False
    s["sourceC"] = "gen2"
    gen.apply(s)
    registers = sim.registers()
    assert (registers[4], registers[17], registers[12], registers[19]) == (150, 299, 10, 0)
    assert [registers[r] for r in (6, 9, 15, 18)] == [0, 0, 0, 0]  # no source: every output rests low
    assert gen.setup == s

    # A file with a value outside its limits is refused whole: nothing is sent.
    path = tmp_path / "wild.ini"
    path.write_text("[ChannelA]\nDelay=1.5\n[ChannelB]\nDelay=20000000\n")
    with pytest.raises(ombrix.OmbrixFileError, match="wild.ini:4: .*delayB: 20000000 us is above"):
        gen.apply(path)
    assert sim.registers() == registers
    s["delayB"] = 10.0
    s.validate()

    s["delayA"] = 4e-6
    s.save(tmp_path / "saved.ini")
    gen.apply(str(tmp_path / "saved.ini"))
    assert sim.registers()[4] == 400
    sim.command("fault busy 1")
    with pytest.raises(ombrix.OmbrixBusyError, match="device busy"):
        gen.apply(s)
    with pytest.raises(TypeError):
        gen.apply({"delayA": 1e-6})


def test_named_setups_save_recall_list_delete(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    s = ombrix.Setup()
    s["durationA"] = 2.5e-6
    ombrix.setups.save("night-run", s)
    assert ombrix.setups.names() == ["night-run"]
    assert ombrix.setups.load("night-run") == s

    for refused in ["../escape", "a/b", "", ".hidden"]:
        with pytest.raises(ValueError):
            ombrix.setups.save(refused, s)
        with pytest.raises(KeyError):
            ombrix.setups.load(refused)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["Ombrix", "night-run.ini", "setups"]

    ombrix.setups.delete("night-run")
    assert ombrix.setups.names() == []
    with pytest.raises(KeyError, match="No setup named night-run"):
        ombrix.setups.load("night-run")
    with pytest.raises(KeyError):
        ombrix.setups.delete("night-run")

    # A store that cannot be read is not an empty one.
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "Ombrix" / "setups" / "x"))
    (tmp_path / "Ombrix" / "setups" / "x").write_text("a file where a folder should be")
    with pytest.raises(ombrix.OmbrixFileError, match="Cannot read folder"):
        ombrix.setups.names()
