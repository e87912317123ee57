"""A Tango database of its own for tests: a private MariaDB server in a
scratch folder, the schema of Debian's tango-db package, and DataBaseds on a
loopback port, without root and without touching the machine's own server,
its /etc/tangorc or its TANGO_HOST.

    with TangoDatabase() as db:        # everything running, or an error saying what failed
        env = db.env()                 # os.environ with TANGO_HOST=127.0.0.1:<port>
        ...                            # clients and device servers with that environment
    # stopped, the scratch folder removed, even after a failure

As a pytest plugin (`pytest -p tango_db`, with this folder on PYTHONPATH),
its session fixture `tango_database` starts one for the whole session, sets
TANGO_HOST in the test process while it runs, and skips with the reason when
a program or the schema is not installed.

Every process ends with SIGTERM when the thread that started it ends, however
it ends (util-linux's setpriv sets the parent-death signal), and every wait is
bounded."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

# Seconds any one step may take: far above what it takes (about 5 s for the
# server's first start, which writes its system tables; well under one for
# every other step).
DEADLINE = 60.0
# Tries, each on a new port, when another program takes a port between the
# moment it is found free and the moment a server binds it.
PORT_TRIES = 3

DATABASEDS = "/usr/lib/tango/DataBaseds"
# tango-db's own script that fills a new database (dbconfig-common runs it
# when the package is told to make its database); it sources the tables and
# stored procedures from /usr/share/tango-db.
SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
# The database and account DataBaseds uses (its MYSQL_* environment). The
# name is fixed: the schema script calls procedures as tango.<name>.
DATABASE = "tango"
ACCOUNT = ("tango", "tango")
# The instance of DataBaseds the schema registers (sys/database/2).
DATABASEDS_INSTANCE = "2"

# Small enough to start fast: the Tango tables are MyISAM, InnoDB holds
# nothing of note here.
_SERVER_OPTIONS = ["--innodb-buffer-pool-size=8M", "--innodb-log-file-size=4M", "--skip-name-resolve"]


def _program(name):
    return shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")


def missing():
    """What is missing for a private database, in words, or None."""
    for name, package in (("mariadb-install-db", "mariadb-server"), ("mariadbd", "mariadb-server"),
                          ("mariadb", "mariadb-client"), ("setpriv", "util-linux")):
        if not _program(name):
            return "%s is not installed (Debian package %s)" % (name, package)
    for path in (DATABASEDS, SCHEMA):
        if not os.path.exists(path):
            return "%s is not installed (Debian package tango-db)" % path
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DatabaseError(AssertionError):
    """A step of the start failed; the message says which, with the end of
    what the program said. An AssertionError, so that a test fails on it."""


class _Daemon:
    """A server program whose standard output and error are read all along
    (so that it never blocks on a full pipe) into `lines`; it is ready once a
    line holds `ready`."""

    def __init__(self, name, command, ready, env=None):
        self.name = name
        self.lines = []
        self._ready = threading.Event()
        self.ready = False
        self.proc = subprocess.Popen([_program("setpriv"), "--pdeathsig", "TERM", "--", *command],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)

        def drain():
            for raw in self.proc.stdout:
                line = raw.decode(errors="replace").rstrip("\n")
                self.lines.append(line)
                if ready in line and not self.ready:
                    self.ready = True
                    self._ready.set()
            self._ready.set()  # ended: wait() says so

        self._reader = threading.Thread(target=drain, daemon=True)
        self._reader.start()

    def wait(self, deadline):
        """Whether it is ready; False if it ended first. Raises when it is
        neither by the deadline."""
        if not self._ready.wait(deadline):
            raise DatabaseError("%s is not ready after %.0f s%s" % (self.name, deadline, self.tail()))
        return self.ready

    def tail(self, count=8):
        lines = self.lines[-count:]
        return ("; it said:\n" + "\n".join(lines)) if lines else ""

    def stop(self, deadline):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=deadline)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(deadline)
        self.proc.stdout.close()
        return self.proc.returncode


class TangoDatabase:
    """A private Tango database, running once constructed. `folder` is where
    its scratch folder goes (default: the system's temporary folder; kept
    short, as a Unix socket's path is limited to 107 bytes)."""

    def __init__(self, folder=None, deadline=DEADLINE):
        reason = missing()
        if reason:
            raise DatabaseError(reason)
        self.deadline = deadline
        self.folder = tempfile.mkdtemp(prefix="tangodb-", dir=folder)
        self.socket = os.path.join(self.folder, "mysql.sock")
        self.mysql = None
        self.databaseds = None
        self.mysql_port = None
        self.port = None
        try:
            self._install()
            self._start_mysql()
            self._load_schema()
            self._start_databaseds()
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def tango_host(self):
        return "127.0.0.1:%d" % self.port

    def env(self, base=None):
        """`base` (default: this process's environment) with TANGO_HOST
        naming this database."""
        env = dict(os.environ if base is None else base)
        env["TANGO_HOST"] = self.tango_host
        return env

    def sql(self, statements, database=DATABASE):
        """Runs SQL as the server's administrator; its output (tab-separated
        rows, no header)."""
        return self._client(["--batch", "--skip-column-names", database], statements)

    def stop(self):
        """Stops DataBaseds and the server and removes the scratch folder.
        Stopping again does nothing."""
        for name in ("databaseds", "mysql"):
            daemon = getattr(self, name)
            if daemon is not None:
                daemon.stop(self.deadline)
                setattr(self, name, None)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    # ---- The steps

    def _run(self, what, command, stdin=None):
        try:
            done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=self.deadline)
        except subprocess.TimeoutExpired:
            raise DatabaseError("%s took more than %.0f s" % (what, self.deadline)) from None
        said = done.stdout.decode(errors="replace")
        if done.returncode != 0:
            raise DatabaseError("%s failed (exit status %d): %s" % (what, done.returncode, said.strip()[-2000:]))
        return said

    def _user(self):
        # The server refuses to run as root unless told to.
        return ["--user=root"] if os.geteuid() == 0 else []

    def _install(self):
        self._run("mariadb-install-db", [
            _program("mariadb-install-db"), "--no-defaults", "--datadir=" + os.path.join(self.folder, "data"),
            "--auth-root-authentication-method=normal", "--skip-test-db", *self._user(), *_SERVER_OPTIONS])

    def _start_mysql(self):
        for _ in range(PORT_TRIES):
            self.mysql_port = free_port()
            self.mysql = _Daemon("mariadbd", [
                _program("mariadbd"), "--no-defaults", "--datadir=" + os.path.join(self.folder, "data"),
                "--socket=" + self.socket, "--port=%d" % self.mysql_port, "--bind-address=127.0.0.1",
                "--pid-file=" + os.path.join(self.folder, "mariadbd.pid"), *self._user(), *_SERVER_OPTIONS],
                "ready for connections")
            if self.mysql.wait(self.deadline):
                return
            said = self.mysql.tail()
            self.mysql.stop(self.deadline)
            self.mysql = None
            if "Bind on TCP/IP port" not in said:
                raise DatabaseError("mariadbd ended at its start" + said)
        raise DatabaseError("mariadbd found no free port in %d tries" % PORT_TRIES)

    def _client(self, arguments, stdin):
        return self._run("mariadb " + " ".join(arguments), [
            _program("mariadb"), "--no-defaults", "--socket=" + self.socket, "--user=root", *arguments],
            stdin.encode())

    def _load_schema(self):
        user, password = ACCOUNT
        grants = "".join("CREATE USER '{u}'@'{h}' IDENTIFIED BY '{p}'; GRANT ALL ON {d}.* TO '{u}'@'{h}';".format(
            u=user, h=host, p=password, d=DATABASE) for host in ("127.0.0.1", "localhost"))
        self._client([], "CREATE DATABASE %s; %s" % (DATABASE, grants))
        with open(SCHEMA) as schema:
            self._client([DATABASE], schema.read())

    def _start_databaseds(self):
        user, password = ACCOUNT
        for _ in range(PORT_TRIES):
            self.port = free_port()
            env = dict(os.environ, MYSQL_HOST="127.0.0.1:%d" % self.mysql_port, MYSQL_USER=user,
                       MYSQL_PASSWORD=password, MYSQL_DATABASE=DATABASE, TANGO_HOST=self.tango_host,
                       HOME=self.folder)
            self.databaseds = _Daemon("DataBaseds", [
                DATABASEDS, DATABASEDS_INSTANCE, "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.port],
                "Ready to accept request", env=env)
            if self.databaseds.wait(self.deadline):
                return
            said = self.databaseds.tail()
            self.databaseds.stop(self.deadline)
            self.databaseds = None
            if "Failed to bind" not in said:
                raise DatabaseError("DataBaseds ended at its start" + said)
        raise DatabaseError("DataBaseds found no free port in %d tries" % PORT_TRIES)


try:
    import pytest
except ImportError:  # the class serves without pytest too
    pytest = None

if pytest is not None:

    @pytest.fixture(scope="session")
    def tango_database():
        """One private Tango database for the test session, TANGO_HOST
        naming it in this process while it runs; skips when a program or
        the schema is missing."""
        reason = missing()
        if reason:
            pytest.skip("no private Tango database: " + reason)
        db = TangoDatabase()
        saved = os.environ.get("TANGO_HOST")
        os.environ["TANGO_HOST"] = db.tango_host
        try:
            yield db
        finally:
            if saved is None:
                os.environ.pop("TANGO_HOST", None)
            else:
                os.environ["TANGO_HOST"] = saved
            db.stop()
