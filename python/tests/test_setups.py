"""Setups: values in SI units, setup files, applying them, the named store."""

import pytest

import ombrix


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

    not_setup = tmp_path / "notes.ini"
    not_setup.write_text("[General]\nPort=COM1\n")
    for bad, text in [(tmp_path / "none.ini", "Cannot open file"), (not_setup, "holds no instrument setting")]:
        with pytest.raises(ombrix.OmbrixFileError, match=text) as raised:
            ombrix.Setup.load(bad)
        assert isinstance(raised.value, OSError)
    with pytest.raises(OSError):
        s.save(not_setup / "x.ini")  # a folder that is a file


def test_applying_a_setup_sends_all_and_refuses_invalid_ones(gen, sim, tmp_path):
    s = ombrix.Setup()
    s["delayA"] = 1.5e-6
    s["durationE"] = 3e-6
    s["outputC"] = "pulse-low"
    s["enable2"] = False
    gen.apply(s)
    registers = sim.registers()
    assert (registers[4], registers[17], registers[12], registers[19]) == (150, 299, 9, 0b1101)
    assert gen.setup == s

    # A file may hold values outside the limits: nothing of it is sent.
    path = tmp_path / "wild.ini"
    path.write_text("[ChannelA]\nDelay=1.5\n[ChannelB]\nDelay=20000000\n")
    wild = ombrix.Setup.load(path)
    with pytest.raises(ValueError, match="delayB: 20000000 us is above"):
        wild.validate()
    for source in (wild, path):
        with pytest.raises(ValueError, match="delayB"):
            gen.apply(source)
    assert sim.registers() == registers

    s["delayA"] = 4e-6
    s.save(tmp_path / "saved.ini")
    gen.apply(str(tmp_path / "saved.ini"))
    assert sim.registers()[4] == 400
    sim.command("fault busy 1")
    with pytest.raises(ombrix.OmbrixError, match="device busy"):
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
