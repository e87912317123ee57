"""The private Tango database itself: it serves clients, it passes over a
port another program took meanwhile, and whatever way it ends, no server is
left running and no scratch folder is left behind."""

import pytest
import tango

import tango_db


@pytest.fixture
def daemons(monkeypatch):
    """Every server process the database starts."""
    if tango_db.missing():
        pytest.skip("no private Tango database: " + tango_db.missing())
    started = []

    class Recorded(tango_db._Daemon):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(self)

    monkeypatch.setattr(tango_db, "_Daemon", Recorded)
    return started


def test_a_taken_port_is_passed_over_and_everything_goes_at_the_end(daemons, monkeypatch, tmp_path):
    with tango_db.socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        # Each server's first port is one another program holds.
        ports = iter([taken.getsockname()[1], tango_db.free_port(), taken.getsockname()[1], tango_db.free_port()])
        monkeypatch.setattr(tango_db, "free_port", lambda: next(ports))
        with tango_db.TangoDatabase(folder=str(tmp_path)) as db:
            host, port = db.tango_host.split(":")
            assert "DataBaseds/2" in tango.Database(host, int(port)).get_server_list()
            assert db.sql("SELECT server FROM device WHERE name = 'sys/tg_test/1'") == "TangoTest/test\n"
    assert [d.name for d in daemons] == ["mariadbd", "mariadbd", "DataBaseds", "DataBaseds"]
    assert [d.proc.poll() is not None for d in daemons] == [True] * 4
    assert list(tmp_path.iterdir()) == []


def test_a_step_that_fails_says_which_and_leaves_nothing(daemons, monkeypatch, tmp_path):
    monkeypatch.setattr(tango_db, "DATABASEDS", "/bin/false")
    with pytest.raises(tango_db.DatabaseError, match="DataBaseds ended at its start"):
        tango_db.TangoDatabase(folder=str(tmp_path))
    assert [d.name for d in daemons] == ["mariadbd", "DataBaseds"]
    assert [d.proc.poll() is not None for d in daemons] == [True, True], "the running server was stopped"
    assert list(tmp_path.iterdir()) == []
