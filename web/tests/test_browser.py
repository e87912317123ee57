"""The pages in a headless Chromium: the welcome page's fields, the control
page's controls, a change typed into the page reaching the instrument, a
change from another client showing without a reload, the timing diagram,
and the login."""

import os
import socket

import pytest

from conftest import DEADLINE, PASSWORD, wait_until

pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

DELAY_A = 4


def wait_for(browser, condition, timeout=DEADLINE):
    return WebDriverWait(browser, timeout, poll_frequency=0.02).until(lambda _: condition())


def open_control(browser, server, k=0):
    browser.get(f"{server.base}/control/{k}")
    wait_for(browser, lambda: browser.find_element(By.ID, "delayA").get_attribute("value") != "")
    wait_for(browser, lambda: browser.find_element(By.ID, "connection").text == "live")


def type_into(browser, name, text):
    field = browser.find_element(By.ID, name)
    field.clear()
    field.send_keys(text + Keys.ENTER)


def scpi(server, line):
    """The reply to one line over instrument 0's raw socket."""
    with socket.create_connection(("127.0.0.1", server.raw_port), timeout=DEADLINE) as connection:
        connection.sendall(line.encode() + b"\n")
        return connection.makefile().readline().strip()


def test_welcome_page_fields(browser, rig):
    browser.get(rig.server.base + "/")
    text = {name: browser.find_element(By.ID, name).text for name in ("manufacturer", "model", "serial", "version")}
    # The fields *IDN? gives over the instrument's raw socket.
    identity = scpi(rig.server, "*IDN?").split(",")
    assert [text[name] for name in ("manufacturer", "model", "serial", "version")] == identity
    page = browser.find_element(By.TAG_NAME, "body").text
    for address in (f"TCPIP::127.0.0.1::{rig.server.raw_port}::SOCKET", "TCPIP::127.0.0.1::inst1::INSTR"):
        assert address in page


def test_every_parameter_has_its_control_with_label_and_unit(browser, rig):
    open_control(browser, rig.server)
    _, table = rig.server.json("GET", "/api/parameters")
    for p in table:
        control = browser.find_element(By.ID, p["name"])
        label = browser.find_element(By.CSS_SELECTOR, f"label[for='{p['name']}']")
        assert label.text.startswith(p["label"])
        if p["kind"] == "time":
            assert control.find_element(By.XPATH, "following-sibling::span[@class='unit']").text == "µs"
    assert browser.find_element(By.ID, "openNote").is_displayed(), "the page says changes are open"


def test_diagram_holds_the_five_channels(browser, rig):
    open_control(browser, rig.server)
    wait_for(browser, lambda: browser.find_elements(By.CSS_SELECTOR, "#diagram g.lane.channel"))
    names = [g.get_attribute("data-name") for g in browser.find_elements(By.CSS_SELECTOR, "#diagram g.lane.channel")]
    assert names == ["A", "B", "C", "D", "E"]


def test_a_change_elsewhere_shows_within_a_second(browser, rig):
    open_control(browser, rig.server)
    # The page notes, by its own clock, when the value shows: the second is
    # the page's, not the time the driver takes to look.
    started = browser.execute_script("""
        window.shownAt = null;
        const watch = setInterval(() => {
          if (document.getElementById('delayC').value === '7.25') {
            window.shownAt = performance.now();
            clearInterval(watch);
          }
        }, 5);
        return performance.now();""")
    # Set over SCPI, the way another program at the bench would.
    assert scpi(rig.server, "CHAN3:DEL 7.25US;*OPC?") == "1"
    shown = wait_for(browser, lambda: browser.execute_script("return window.shownAt;"))
    assert shown - started < 1000, f"shown after {shown - started:.0f} ms"


def test_login_then_a_typed_delay_reaches_the_instrument(browser, locked):
    server = locked.server
    open_control(browser, server)
    # Without a login the change is refused beside the control and sends nothing.
    start = locked.sims[0].log_size()
    type_into(browser, "delayA", "2.5")
    wait_for(browser, lambda: "log in" in browser.find_element(By.ID, "delayA-error").text)
    assert locked.sims[0].writes(start) == []

    assert not browser.find_element(By.ID, "logout").is_displayed()
    browser.find_element(By.ID, "password").send_keys("not it" + Keys.ENTER)
    wait_for(browser, lambda: browser.find_element(By.ID, "loginMessage").text == "wrong password")

    browser.find_element(By.ID, "password").send_keys(PASSWORD + Keys.ENTER)
    wait_for(browser, lambda: browser.find_element(By.ID, "logout").is_displayed())
    assert not browser.find_element(By.ID, "login").is_displayed()
    type_into(browser, "delayA", "2.5")
    wait_until(lambda: locked.sims[0].registers()[DELAY_A] == 250, what="the delay in the instrument")
    assert server.json("GET", "/api/instruments/0")[1]["setup"]["delayA"] == pytest.approx(2.5e-6)
    assert float(scpi(server, ":CHAN1:DEL?")) == pytest.approx(2.5e-6)
    assert browser.find_element(By.ID, "delayA-error").text == ""
    # A value beyond the limits shows its reason beside the control.
    type_into(browser, "delayA", "2e7")
    wait_for(browser, lambda: "above" in browser.find_element(By.ID, "delayA-error").text)
    shot = os.environ.get("OMBRIX_SCREENSHOT")
    if shot:
        # A setup worth looking at, made by another client while the page watches.
        cookie = {"Cookie": server.login()}
        for name, value in (("enable1", True), ("period1", 5e-6), ("sourceA", "gen1"), ("sourceB", "gen1"),
                            ("delayB", 1e-6), ("durationB", 2e-6), ("sourceC", "gen1"), ("outputC", "pulse-low"),
                            ("delayC", 0.5e-6), ("sourceD", "gen1"), ("delayD", 3.5e-6), ("durationD", 0.2e-6)):
            assert server.json("PUT", f"/api/instruments/0/parameters/{name}", {"value": value}, cookie)[0] == 200
        type_into(browser, "delayA", "2.5")
        wait_for(browser, lambda: browser.find_element(By.ID, "delayD").get_attribute("value") == "3.5")
        wait_for(browser, lambda: browser.find_element(By.ID, "delayA-error").text == "")
        browser.execute_script("document.activeElement.blur()")
        wait_for(browser, lambda: " V" in browser.find_element(
            By.CSS_SELECTOR, "#diagram g[data-name='D'] path.signal").get_attribute("d"))
        browser.save_screenshot(shot)
