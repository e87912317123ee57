"""The web front over HTTP: identification against the published schema,
/metrics through Prometheus' own parser, the JSON API's changes and
refusals, and the login's rules."""

import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import xml.etree.ElementTree as ET

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import DEADLINE, PASSWORD, Server
from ombrix_sim import Simulator, write_image

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "InstrumentIdentification-1.0.xsd")
NS = {"lxi": "http://www.lxistandard.org/InstrumentIdentification/1.0"}
DELAY_A = 4  # the register of channel A's delay, in 10 ns ticks


def test_identification_is_valid_and_lists_every_address(rig, tmp_path):
    status, headers, text = rig.server.request("GET", "/lxi/identification")
    assert status == 200
    assert headers["Content-Type"] == "text/xml"
    document = tmp_path / "identification.xml"
    document.write_text(text)
    check = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, str(document)], capture_output=True,
                           text=True, timeout=DEADLINE)
    assert check.returncode == 0, check.stderr
    root = ET.fromstring(text)
    fields = [root.find(f"lxi:{name}", NS).text for name in ("Manufacturer", "Model", "SerialNumber")]
    assert fields == ["Ombrix", "Ombrix-5", "0"]
    addresses = [a.text for a in root.iter("{%s}InstrumentAddressString" % NS["lxi"])]
    raw = rig.server.raw_port
    assert addresses == [f"TCPIP::127.0.0.1::{raw}::SOCKET", "TCPIP::127.0.0.1::inst0::INSTR",
                         f"TCPIP::127.0.0.1::{raw + 1}::SOCKET", "TCPIP::127.0.0.1::inst1::INSTR"]


def test_metrics_read_by_prometheus_parser(rig):
    rig.server.request("GET", "/api/instruments")
    # A SCPI client meanwhile: a set, a query and an error, then it stays.
    scpi = socket.create_connection(("127.0.0.1", rig.server.raw_port), timeout=DEADLINE)
    scpi.sendall(b"CHAN1:DEL 1US;*OPC?\nBOGUS?\n*OPC?\n")
    replies = scpi.makefile()
    assert [replies.readline().strip() for _ in range(2)] == ["1", "1"]
    status, headers, text = rig.server.request("GET", "/metrics")
    scpi.close()
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    families = {f.name: f for f in text_string_to_metric_families(text)}
    assert {"ombrix_build_info", "ombrix_instrument_online", "ombrix_instrument_ready", "ombrix_requests",
            "ombrix_errors", "ombrix_clients", "ombrix_write_seconds"} <= set(families)
    ready = {s.labels["instrument"]: s.value for s in families["ombrix_instrument_ready"].samples}
    assert ready == {"inst0": 1.0, "inst1": 1.0}
    requests = {s.labels["front"]: s.value for s in families["ombrix_requests"].samples}
    assert requests["http"] >= 2 and requests["scpi"] == 3
    errors = {s.labels["front"]: s.value for s in families["ombrix_errors"].samples}
    assert errors["scpi"] == 1
    clients = {s.labels["protocol"]: s.value for s in families["ombrix_clients"].samples}
    assert clients["scpi"] == 1
    assert families["ombrix_write_seconds"].type == "histogram"
    writes = {s.name: s.value for s in families["ombrix_write_seconds"].samples}
    assert writes["ombrix_write_seconds_count"] >= 1


@pytest.mark.parametrize("name, value, status, reason", [
    ("delayA", 20, 400, "delayA: 20 s is above 10 s"),
    ("delayA", "1us", 400, "a time is a number of seconds"),
    ("enable1", 1, 400, "a switch is true or false"),
    ("sourceB", "sideways", 400, '"sideways" is not one of'),
    ("delayZ", 1, 404, "no parameter named"),
])
def test_a_bad_value_is_refused_and_sends_nothing(rig, name, value, status, reason):
    start = rig.sims[0].log_size()
    got, reply = rig.server.json("PUT", f"/api/instruments/0/parameters/{name}", {"value": value})
    assert got == status
    assert reason in reply["error"]
    assert rig.sims[0].writes(start) == []


def test_changes_reach_the_instrument_they_name(rig):
    status, reply = rig.server.json("PUT", "/api/instruments/1/parameters/delayA", {"value": 1.5e-6})
    assert status == 200, reply
    assert reply["setup"]["delayA"] == pytest.approx(1.5e-6)
    assert rig.sims[1].registers()[DELAY_A] == 150
    status, reply = rig.server.json("PUT", "/api/instruments/1/parameters/sourceC", {"value": "ext2-fall"})
    assert status == 200 and reply["setup"]["sourceC"] == "ext2-fall"
    status, reply = rig.server.json("POST", "/api/instruments/1/off")
    assert status == 200 and reply["setup"]["sourceC"] == "off"
    status, reply = rig.server.json("POST", "/api/instruments/1/restore")
    assert status == 200 and reply["setup"]["sourceC"] == "ext2-fall"


def test_setups_saved_and_recalled(rig):
    rig.server.json("PUT", "/api/instruments/0/parameters/durationB", {"value": 4e-6})
    assert rig.server.json("PUT", "/api/instruments/0/setups/bench-1")[0] == 200
    assert "bench-1" in rig.server.json("GET", "/api/setups")[1]
    rig.server.json("PUT", "/api/instruments/0/parameters/durationB", {"value": 1e-6})
    status, reply = rig.server.json("POST", "/api/instruments/0/setups/bench-1")
    assert status == 200 and reply["setup"]["durationB"] == pytest.approx(4e-6)
    assert rig.server.json("POST", "/api/instruments/0/setups/..%2Fescape")[0] == 400
    assert rig.server.json("POST", "/api/instruments/0/setups/none-such")[0] == 404


def test_without_a_password_the_session_says_changes_are_open(rig):
    assert rig.server.json("GET", "/api/session")[1]["passwordRequired"] is False


def test_with_a_password_every_change_needs_a_login(locked):
    server = locked.server
    start = locked.sims[0].log_size()
    assert server.request("PUT", "/api/instruments/0/parameters/delayA", {"value": 1e-6})[0] == 401
    assert server.request("POST", "/api/instruments/0/off")[0] == 401
    assert locked.sims[0].writes(start) == []
    assert server.login("wrong") is None
    cookie = server.login()
    assert cookie and cookie.startswith("ombrix_session=")
    status, _, _ = server.request("PUT", "/api/instruments/0/parameters/delayA", {"value": 3e-6},
                                  {"Cookie": cookie})
    assert status == 200
    # Another site's page, or a name that is not ours, changes nothing.
    assert server.request("PUT", "/api/instruments/0/parameters/delayA", {"value": 1e-6},
                          {"Cookie": cookie, "Origin": "http://evil.example"})[0] == 403
    assert server.request("PUT", "/api/instruments/0/parameters/delayA", {"value": 1e-6},
                          {"Cookie": cookie, "Host": "evil.example"})[0] == 421
    assert locked.sims[0].registers()[DELAY_A] == 300
    assert PASSWORD not in server.log() and "wrong" not in server.log()


def test_a_blank_password_is_refused():
    program = os.environ["OMBRIX_WEB_SERVER"]
    for blank in ("\n", "   \n", ""):
        result = subprocess.run([program, "--hash-password"], input=blank, capture_output=True, text=True,
                                timeout=DEADLINE)
        assert result.returncode != 0 and result.stdout == ""
    result = subprocess.run([program, "--hash-password"], input="pw\n", capture_output=True, text=True,
                            timeout=DEADLINE)
    assert result.returncode == 0 and re.match(r"^\$[^$]+\$", result.stdout)


def test_listening_beyond_loopback_needs_a_password(tmp_path):
    program = os.environ["OMBRIX_WEB_SERVER"]
    result = subprocess.run([program, "--http", "0.0.0.0:0", "--port", str(tmp_path / "none")],
                            capture_output=True, text=True, timeout=DEADLINE)
    assert result.returncode != 0
    assert "--password-file" in result.stderr


def test_https_serves_and_plain_http_is_redirected(tmp_path):
    openssl = shutil.which("openssl")
    if not openssl:
        pytest.skip("openssl is not installed: no certificate to serve")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=DEADLINE * 3)
    sim = Simulator(str(tmp_path / "instrument"), log=str(tmp_path / "sim.log"))
    try:
        server = Server(str(tmp_path), [sim.link], write_image(str(tmp_path / "image.fpga")), password=PASSWORD,
                        extra=["--tls-cert", str(cert), "--tls-key", str(key)])
        try:
            status, headers, _ = server.request("GET", "/control/0?x=1")
            assert status == 301
            assert headers["Location"] == f"https://127.0.0.1:{server.port}/control/0?x=1"
            context = ssl.create_default_context(cafile=str(cert))
            context.check_hostname = False
            connection = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=DEADLINE, context=context)
            connection.request("POST", "/login", body=json.dumps({"password": PASSWORD}),
                               headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            response.read()
            assert response.status == 200
            assert "; Secure" in response.headers["Set-Cookie"]
            connection.request("GET", "/lxi/identification")
            response = connection.getresponse()
            assert response.status == 200
            assert f"https://127.0.0.1:{server.port}/lxi/identification" in response.read().decode()
            connection.close()
        finally:
            assert server.stop() == 0
    finally:
        sim.stop()
