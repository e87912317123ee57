"""ombrixd's web page on simulated instruments: the server that
OMBRIX_WEB_SERVER names (ombrixd) on free loopback ports, plain HTTP
clients, and a headless browser.

Run by CTest with OMBRIX_WEB_SERVER and OMBRIX_SIM set."""

import http.client
import json
import os
import re
import select
import shutil
import signal
import subprocess

import pytest

from ombrix_sim import Simulator, wait_until, write_image

DEADLINE = 10.0  # seconds any single wait may take
PASSWORD = "correct horse battery"


class Server:
    """The web server over `links`, listening on a free loopback port."""

    def __init__(self, folder, links, image, password=None, extra=()):
        self.folder = folder
        program = os.environ["OMBRIX_WEB_SERVER"]
        # ombrixd on free loopback ports, its named setups and state files in
        # the test's folder; nothing on port 111 or by mDNS.
        args = [program, "--http", "127.0.0.1:0", "--cfg-file", image, "--listen", "127.0.0.1:0", "--portmap", "none",
                "--no-mdns"]
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   XDG_STATE_HOME=os.path.join(folder, "state"))
        for link in links:
            args += ["--port", link]
        if password is not None:
            hashed = subprocess.run([program, "--hash-password"], input=password + "\n", capture_output=True,
                                    text=True, check=True, timeout=DEADLINE).stdout.strip()
            path = os.path.join(folder, "password")
            with open(path, "w") as f:
                f.write(hashed + "\n")
            args += ["--password-file", path]
        args += list(extra)
        self.log_path = os.path.join(folder, "web.log")
        with open(self.log_path, "ab") as err:
            # Unbuffered, so that select() sees every line not yet read.
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, env=env, bufsize=0)
        # Its start lines, until the one that tells the web page's port.
        said = ""
        match = None
        self.raw_port = None
        while match is None:
            ready, _, _ = select.select([self.process.stdout], [], [], DEADLINE)
            line = self.process.stdout.readline().decode() if ready else ""
            said += line
            if not line:
                self.process.kill()
                self.process.wait(timeout=DEADLINE)
                raise AssertionError(f"the server did not start: {said!r}\n{self.log()}")
            listening = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
            if listening:
                self.raw_port = int(listening.group(1))
            match = re.match(r"web page on https?://[^ ]*:(\d+)/", line)
        self.port = int(match.group(1))
        self.base = f"http://127.0.0.1:{self.port}"

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body text)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        headers = dict(headers or {})
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        text = response.read().decode()
        connection.close()
        return response.status, response.headers, text

    def json(self, method, path, body=None, headers=None):
        status, _, text = self.request(method, path, body, headers)
        return status, json.loads(text)

    def login(self, password=PASSWORD):
        """The session cookie ("name=value"), or None when refused."""
        status, headers, _ = self.request("POST", "/login", {"password": password})
        if status != 200:
            return None
        return headers["Set-Cookie"].split(";")[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=DEADLINE * 3)
        self.process.stdout.close()
        assert "Sanitizer" not in self.log(), self.log()
        return status


class Rig:
    """Two simulators and the web server on them."""

    def __init__(self, folder, password=None):
        self.sims = [Simulator(os.path.join(folder, f"instrument{k}"), log=os.path.join(folder, f"sim{k}.log"))
                     for k in range(2)]
        self.image = write_image(os.path.join(folder, "image.fpga"))
        self.server = Server(folder, [s.link for s in self.sims], self.image, password)
        for k in range(2):
            wait_until(lambda: self.server.json("GET", f"/api/instruments/{k}")[1]["status"]["ready"],
                       what=f"instrument {k} online")

    def stop(self):
        status = self.server.stop()
        for s in self.sims:
            s.stop()
        return status


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    rig = Rig(str(tmp_path_factory.mktemp("open")))
    yield rig
    assert rig.stop() == 0


@pytest.fixture(scope="module")
def locked(tmp_path_factory):
    rig = Rig(str(tmp_path_factory.mktemp("locked")), password=PASSWORD)
    yield rig
    assert rig.stop() == 0


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium through chromedriver; the test skips without them."""
    webdriver = pytest.importorskip("selenium.webdriver")
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("chromium or chromedriver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1400,1300", "--no-first-run", "--disable-background-networking"):
        options.add_argument(flag)
    service = webdriver.ChromeService(executable_path=driver_path) if hasattr(webdriver, "ChromeService") \
        else webdriver.chrome.service.Service(executable_path=driver_path)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(DEADLINE * 3)
    yield driver
    driver.quit()
