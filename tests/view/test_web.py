"""The page of `spectool serve` in headless Chromium: it shows a spectrum and follows fills
live without losing the zoom, its region figures match a known peak, its projections the
sums of the map, and it logs no errors.  VORN_SCREENSHOT names a file for a picture of it."""

import os
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from conftest import CENTRE, FLAT, GAMMA, GG, SIGMA, get_json, tcl, wait_for


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="chromium.")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--disable-dev-shm-usage", "--window-size=1280,900", "--user-data-dir=" + profile):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def body(driver, attribute):
    return driver.find_element(By.TAG_NAME, "body").get_attribute(attribute)


def no_console_errors(driver):
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def open_page(driver, server, name, total=None):
    if total is None:
        total = get_json(f"{server.url}/api/spectra/{name}")[1]["total"]
    driver.get(f"{server.url}/?spectrum={name}")
    assert wait_for(lambda: body(driver, "data-total") == str(total), 10), body(driver, "data-total")
    assert body(driver, "data-spectrum") == name


def test_shows_a_spectrum_and_follows_fills(browser, server, root):
    d = browser
    total = sum(GAMMA)
    open_page(d, server, "gamma", total)
    assert d.find_element(By.ID, "title").text == "gamma"
    names = [li.get_attribute("data-name") for li in d.find_elements(By.CSS_SELECTOR, "#list li")]
    assert names == ["empty", "fl", "gamma", "inside", "other", "sub/gg"]
    # Zoom by dragging across the middle of the plot.
    canvas = d.find_element(By.ID, "plot")
    ActionChains(d).move_to_element_with_offset(canvas, -100, 0).click_and_hold() \
        .move_by_offset(200, 0).release().perform()
    view = d.execute_script("return [vv.view.x0, vv.view.x1]")
    assert 0 < view[0] < view[1] < 1024 and view[1] - view[0] < 600
    assert wait_for(lambda: d.find_element(By.ID, "live").get_attribute("class") == "on", 5)
    tcl(f"::Spectrum::Fill1D {{{root}/gamma}} {{{CENTRE} {CENTRE} {CENTRE} 7}}")
    assert wait_for(lambda: body(d, "data-total") == str(total + 4), 3)
    assert d.execute_script("return vv.data.counts[%d]" % CENTRE) == GAMMA[CENTRE] + 3
    assert d.execute_script("return [vv.view.x0, vv.view.x1]") == view
    # The readout under the cursor: channel, energy from "poly 0.5 2", counts.
    ActionChains(d).move_to_element(canvas).perform()
    text = d.find_element(By.ID, "readout").text
    channel = int(text.split()[1])
    assert f"energy {0.5 + 2 * channel:.3f}" in text and "counts" in text
    # An overlay of a second spectrum.
    Select(d.find_element(By.ID, "overlay")).select_by_value("other")
    assert wait_for(lambda: d.execute_script("return vv.overlayData && vv.overlayData.counts[10]"), 5) == 2
    # The view as a PNG: the canvas encodes without a fault.
    size = d.execute_async_script(
        "const done = arguments[0]; document.getElementById('plot').toBlob((b) => done(b.size))")
    assert size > 1000
    d.find_element(By.ID, "download").click()
    no_console_errors(d)


def test_region_of_a_known_peak(browser, server, root):
    d = browser
    open_page(d, server, "gamma")
    counts = d.execute_script("return vv.data.counts")
    lo, hi = CENTRE - 20, CENTRE + 20
    for field, value in (("regionfrom", lo), ("regionto", hi)):
        box = d.find_element(By.ID, field)
        box.clear()
        box.send_keys(str(value), Keys.TAB)
    assert wait_for(lambda: d.find_element(By.ID, "gross").text != "", 3)
    gross = sum(counts[lo:hi + 1])
    n = hi - lo + 1
    assert counts[lo] == counts[hi] == FLAT
    assert float(d.find_element(By.ID, "gross").text) == gross
    assert float(d.find_element(By.ID, "net").text) == pytest.approx(gross - n * FLAT)
    centroid = float(d.find_element(By.ID, "centroid").text.split()[0])
    net = [c - FLAT for c in counts[lo:hi + 1]]
    assert centroid == pytest.approx(sum((lo + i) * v for i, v in enumerate(net)) / sum(net),
                                     abs=1e-3)
    assert abs(centroid - CENTRE) < 0.1
    assert float(d.find_element(By.ID, "fwhm").text) == pytest.approx(2.3548 * SIGMA, abs=0.3)
    if os.environ.get("VORN_SCREENSHOT"):
        canvas = d.find_element(By.ID, "plot")  # zoomed onto the peak by a drag
        ActionChains(d).move_to_element_with_offset(canvas, -112, 0).click_and_hold() \
            .move_by_offset(100, 0).release().perform()
        d.save_screenshot(os.environ["VORN_SCREENSHOT"])
    no_console_errors(d)


def test_projections_are_sums_of_the_map(browser, server):
    d = browser
    open_page(d, server, "sub/gg", sum(map(sum, GG)))
    assert d.find_element(By.ID, "projectionbox").is_displayed()
    assert not d.find_element(By.ID, "regionbox").is_displayed()

    def project(axis, gate):
        Select(d.find_element(By.ID, "projaxis")).select_by_value(str(axis))
        for field, value in zip(("gatefrom", "gateto"), gate):
            box = d.find_element(By.ID, field)
            box.clear()
            box.send_keys(str(value))
        d.execute_script("vv.projection = null")
        d.find_element(By.ID, "project").click()
        return wait_for(lambda: d.execute_script("return vv.projection && vv.projection.values"), 5)

    # Onto axis 1: each channel of dimension 1 summed over all of dimension 2 (the columns of
    # the map as drawn), then over a gate of dimension 2.
    assert project(1, ("", "")) == [sum(row) for row in GG]
    assert project(1, (4, 9)) == [sum(row[4:10]) for row in GG]
    assert project(2, (10, 20)) == [sum(GG[i][j] for i in range(10, 21)) for j in range(32)]
    assert body(d, "data-projection-total") == str(sum(GG[i][j] for i in range(10, 21)
                                                       for j in range(32)))
    no_console_errors(d)
