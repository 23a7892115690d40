"""The page of `spectool serve` in headless Chromium, driven through its controls: it shows
a spectrum and follows fills live, ten views share one events connection, a stopped server
shows, the labels fit at any magnitude, the energy axis follows the calibration, a link keeps
the view, a re-created spectrum resets it, a never-written one says so.  VORN_SCREENSHOTS
names a folder for pictures of it (doc/web-*.png)."""

import math
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from conftest import CENTRE, FLAT, GAMMA, GG, SIGMA, SPECTOOL, Server, get_json, tcl, wait_for

SHOTS = os.environ.get("VORN_SCREENSHOTS")


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="chromium.")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--disable-dev-shm-usage", "--window-size=1280,900", "--user-data-dir=" + profile,
              "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
              "--disable-backgrounding-occluded-windows"):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def sends_heartbeats(server, name):
    """Whether the server's event stream says it is alive: only then can a view tell a
    silent stream from a stalled one, and show itself live."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=0.5) as sock:
        sock.sendall(f"GET /api/events?watch={name} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        end, seen = time.monotonic() + 2.5, b""
        while time.monotonic() < end and b"event: heartbeat" not in seen:
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            seen += chunk
        return b"event: heartbeat" in seen


def body(driver, attribute):
    return driver.find_element(By.TAG_NAME, "body").get_attribute(attribute)


def text(driver, id_):
    return driver.find_element(By.ID, id_).text


def plot(driver, attribute):
    return driver.find_element(By.ID, "plot").get_attribute("data-" + attribute)


def no_console_errors(driver):
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def open_page(driver, server, query, total=None):
    name = parse_qs(query)["spectrum"][0]
    if total is None:
        total = get_json(f"{server.url}/api/spectra/{name}")[1]["total"]
    driver.get(f"{server.url}/?{query}")
    assert wait_for(lambda: body(driver, "data-total") == str(total), 10), body(driver, "data-total")
    assert body(driver, "data-spectrum") == name


def url_params(driver):
    return parse_qs(urlparse(driver.current_url).query)


def chips(driver):
    """The overlays shown, as their chips name them."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#overlays .chip')].map((c) => c.dataset.name)")


def ink_at_edges(driver, canvas_id="plot"):
    """The pixels along the canvas's four edges that differ from its corner: a label cut by
    the edge leaves some."""
    return driver.execute_script("""
        const c = document.getElementById(arguments[0]), g = c.getContext('2d');
        const d = g.getImageData(0, 0, c.width, c.height).data, w = c.width, h = c.height;
        const px = (x, y) => d.slice((y * w + x) * 4, (y * w + x) * 4 + 3).join();
        const bg = px(0, 0);
        let n = 0;
        for (let x = 0; x < w; x++) for (const y of [0, 1, h - 2, h - 1]) if (px(x, y) !== bg) n++;
        for (let y = 0; y < h; y++) for (const x of [0, 1, w - 2, w - 1]) if (px(x, y) !== bg) n++;
        return n;""", canvas_id)


def test_shows_a_spectrum_and_follows_fills(browser, server, root):
    d = browser
    total = sum(GAMMA)
    open_page(d, server, "spectrum=gamma", total)
    assert text(d, "title") == "gamma"
    assert listed(d)[:3] == ["empty", "fl", "gamma"] and "sub/gg" in listed(d)
    tcl(f"::Spectrum::New1D {{{root}/later}} 0 8 2")
    # A drag zooms; the URL keeps the zoom and a fill keeps it too.
    canvas = d.find_element(By.ID, "plot")
    band = "return document.getElementById('band').getContext('2d')" \
           ".getImageData(0, 0, 9999, 9999).data.some((v) => v > 0)"
    ActionChains(d).move_to_element_with_offset(canvas, -100, 0).click_and_hold() \
        .move_by_offset(200, 0).perform()
    assert d.execute_script(band)  # the band shows what the drag chooses
    ActionChains(d).release().perform()
    assert not d.execute_script(band)
    assert wait_for(lambda: "x" in url_params(d), 3)
    zoom = url_params(d)["x"]
    x0, x1 = map(float, zoom[0].split("_"))
    assert 0 < x0 < x1 < 1024 and x1 - x0 < 600
    tcl(f"::Spectrum::Fill1D {{{root}/gamma}} {{{CENTRE} {CENTRE} {CENTRE} 7}}")
    assert wait_for(lambda: body(d, "data-total") == str(total + 4), 3)
    assert url_params(d)["x"] == zoom
    # The time of the update and the count rate show beside the state of the updates.
    assert wait_for(lambda: "counts/s" in text(d, "livetext"), 3), text(d, "livetext")
    # Wheel zoom and keys: undo goes back to the dragged zoom, l turns the log scale on.
    ActionChains(d).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -200).perform()
    assert wait_for(lambda: url_params(d).get("x") != zoom, 3)
    d.find_element(By.TAG_NAME, "body").send_keys("u")
    assert wait_for(lambda: url_params(d).get("x") == zoom, 3)
    d.find_element(By.TAG_NAME, "body").send_keys("l")
    assert d.find_element(By.ID, "log").is_selected() and url_params(d)["log"] == ["1"]
    # Two overlays, with a legend, named in the URL.
    for other in ("other", "fl"):
        Select(d.find_element(By.ID, "overlay")).select_by_value(other)
    assert wait_for(lambda: chips(d) == ["other", "fl"], 3)
    assert url_params(d)["overlay"] == ["other", "fl"]
    d.find_element(By.ID, "normalise").click()
    # The list shows a spectrum made after the page opened.
    assert wait_for(lambda: "later" in listed(d), 12)
    no_console_errors(d)


def listed(driver):
    return driver.execute_script("return [...document.querySelectorAll('#list li')].map((li) => li.dataset.name)")


def fetches(driver, path):
    """How often the page fetched a path, as the browser counts its resources."""
    return driver.execute_script("return performance.getEntriesByType('resource')"
                                 ".filter((e) => new URL(e.name).pathname === arguments[0]).length", path)


def first_pixel(png):
    """The RGB of a PNG's top left pixel (8-bit RGB or RGBA, as a canvas writes)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(png):
        n = int.from_bytes(png[at:at + 4], "big")
        kind, data = png[at + 4:at + 8], png[at + 8:at + 8 + n]
        if kind == b"IHDR":
            header = data
        elif kind == b"IDAT":
            idat += data
        at += 12 + n
    assert header[8] == 8 and header[9] in (2, 6)
    row = zlib.decompress(idat)
    assert row[0] in (0, 1, 2, 3, 4)  # the first row's filter leaves its first pixel as it is
    return tuple(row[1:4])


def test_the_png_download_is_white(browser, server, tmp_path):
    d = browser
    d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(tmp_path)})
    open_page(d, server, "spectrum=gamma")
    d.find_element(By.ID, "theme").click()  # the page dark, the picture still white
    # The texts drawn, recorded as they go to any canvas: the picture's heading among them.
    d.execute_script("""
        window.drawnTexts = [];
        const fill = CanvasRenderingContext2D.prototype.fillText;
        CanvasRenderingContext2D.prototype.fillText = function (t, ...rest) {
            window.drawnTexts.push(String(t));
            return fill.call(this, t, ...rest);
        };""")
    try:
        d.find_element(By.ID, "download").click()
        assert wait_for(lambda: (tmp_path / "gamma.png").exists(), 10)
        time.sleep(0.2)
        png = (tmp_path / "gamma.png").read_bytes()
        assert first_pixel(png) == (255, 255, 255)
        drawn = d.execute_script("return window.drawnTexts")
        total = get_json(f"{server.url}/api/spectra/gamma")[1]["total"]
        assert "gamma" in drawn
        assert any(t.endswith(f"   calibration poly 0.5 2   total {total}") for t in drawn), drawn
    finally:
        d.find_element(By.ID, "theme").click()


def exported_counts(path):
    """The counts of a file the page downloaded, read by a few lines from its format's layout."""
    data = path.read_bytes()
    if path.suffix == ".chn":
        n = struct.unpack_from("<H", data, 30)[0]
        return list(struct.unpack_from(f"<{n}I", data, 32))
    if path.suffix == ".csv":
        rows = [line.split(",") for line in data.decode().splitlines()]
        return [int(r[1]) for r in rows if r[0].strip().lstrip("-").isdigit()]
    if path.suffix == ".spe":
        lines = data.decode().splitlines()
        counts = []
        for line in lines[lines.index("$DATA:") + 2:]:
            if line.startswith("$"):
                break
            counts += map(int, line.split())
        return counts
    if path.suffix == ".n42":
        data_ = [e for e in ET.fromstring(data).iter() if e.tag.endswith("ChannelData")]
        assert len(data_) == 1 and data_[0].get("compressionCode") in (None, "None")
        return [int(float(v)) for v in data_[0].text.split()]
    import h5py
    with h5py.File(path) as f:
        return f["counts"][...].tolist()


def test_the_download_menu_gives_each_format(browser, server, tmp_path):
    """Each format of the menu downloads a file with the spectrum's counts; a matrix is offered
    only what holds one; a format that cannot hold the counts says so on the page."""
    d = browser
    d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(tmp_path)})

    def menu():
        return Select(d.find_element(By.ID, "downloadformat"))

    def offered():
        return [o.get_attribute("value") for o in menu().options if o.is_enabled()]

    def fetch(fmt, name):
        # The counts as they are now: tests before this one fill some.
        want = get_json(f"{server.url}/api/spectra/{name}/counts")[1]["counts"]
        menu().select_by_value(fmt)
        d.find_element(By.ID, "download").click()
        path = tmp_path / f"{name.rsplit('/', 1)[-1]}.{fmt}"
        assert wait_for(path.exists, 10), fmt
        time.sleep(0.2)
        assert exported_counts(path) == want, fmt

    open_page(d, server, "spectrum=gamma")
    assert offered() == ["png", "spe", "n42", "chn", "csv", "h5"]
    for fmt in ("spe", "n42", "chn", "csv", "h5"):
        fetch(fmt, "gamma")
    open_page(d, server, "spectrum=sub/gg")
    assert offered() == ["png", "h5"]
    assert menu().first_selected_option.get_attribute("value") == "png"
    fetch("h5", "sub/gg")
    # CHN cannot number channels from -5: the page says why, and nothing comes.
    open_page(d, server, "spectrum=fl")
    menu().select_by_value("chn")
    d.find_element(By.ID, "download").click()
    assert wait_for(lambda: "chn file fl.chn: holds first channels" in text(d, "error"), 10), \
        text(d, "error")
    assert not (tmp_path / "fl.chn").exists()
    # The refusal is the console's only complaint (later tests want it quiet).
    severe = [e["message"] for e in d.get_log("browser") if e["level"] == "SEVERE"]
    assert all("export?format=chn" in m and "422" in m for m in severe), severe
    menu().select_by_value("png")


def test_a_link_shows_the_same_view(browser, server):
    d = browser
    open_page(d, server, "spectrum=gamma&x=350_450&log=1&axis=channel&overlay=other&region=390_410")
    # Each reply is fetched once on opening.
    for path in ("gamma", "gamma/counts", "other", "other/counts"):
        assert fetches(d, "/api/spectra/" + path) == 1, path
    assert plot(d, "xtitle") == "channel"
    ticks = list(map(float, plot(d, "xticks").split()))
    assert 350 <= ticks[0] and ticks[-1] <= 450
    assert d.find_element(By.ID, "log").is_selected()
    assert chips(d) == ["other"]
    assert d.find_element(By.ID, "regionfrom").get_attribute("value") == "390"
    assert text(d, "gross") != ""
    # Reset and undo through the controls.
    d.find_element(By.ID, "reset").click()
    assert wait_for(lambda: "x" not in url_params(d), 3)
    d.find_element(By.ID, "undo").click()
    assert wait_for(lambda: url_params(d).get("x") == ["350_450"], 3)
    d.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)  # pans by a fifth
    assert wait_for(lambda: url_params(d).get("x") == ["370_470"], 3)
    # A drag in pan mode moves the channels with the pointer.
    Select(d.find_element(By.ID, "dragmode")).select_by_value("pan")
    canvas = d.find_element(By.ID, "plot")
    per_pixel = 100 / (canvas.size["width"] - float(plot(d, "left")) - float(plot(d, "right")))
    ActionChains(d).move_to_element(canvas).click_and_hold().move_by_offset(-40, 0) \
        .move_by_offset(-40, 0).release().perform()
    assert wait_for(lambda: url_params(d).get("x") != ["370_470"], 3)
    x0 = float(url_params(d)["x"][0].split("_")[0])
    assert x0 - 370 == pytest.approx(80 * per_pixel, abs=1)
    Select(d.find_element(By.ID, "dragmode")).select_by_value("zoom")


def test_overlays_aligned_by_energy(browser, server, root):
    """An overlay of the peak 50 channels on, calibrated to the same energies, lines up."""
    shifted = " ".join(map(str, [FLAT] * 50 + GAMMA[:-50]))
    tcl(f"""
::Spectrum::New1D {{{root}/shifted}} 0 {len(GAMMA)} 4
::Spectrum::Write1D {{{root}/shifted}} 0 {len(GAMMA)} [binary format n* {{{shifted}}}] 4 1
::Spectrum::WriteCalibration {{{root}/shifted}} 1 "poly -99.5 2"
""")
    d = browser
    open_page(d, server, f"spectrum=gamma&x={CENTRE - 10}_{CENTRE + 10}&overlay=shifted&align=1&norm=1")
    hover(d, CENTRE + 3)
    assert wait_for(lambda: "shifted:" in text(d, "readout"), 3)
    words = text(d, "readout").split()
    assert words[:2] == ["channel", str(CENTRE + 3)]
    at = words.index("shifted:")
    assert words[at + 1:at + 4] == [str(GAMMA[CENTRE + 3]), "(channel", f"{CENTRE + 53})"]


def hover(driver, channel):
    """Puts the pointer over the middle of a channel of the zoomed 1-D plot."""
    canvas = driver.find_element(By.ID, "plot")
    x0, x1 = map(float, url_params(driver)["x"][0].split("_"))
    left, right = float(plot(driver, "left")), float(plot(driver, "right"))
    width = canvas.size["width"]
    px = left + (channel + 0.5 - x0) / (x1 - x0) * (width - left - right)
    ActionChains(driver).move_to_element_with_offset(canvas, px - width / 2, 0).perform()


def test_region_of_a_known_peak(browser, server):
    d = browser
    open_page(d, server, "spectrum=gamma")
    lo, hi = CENTRE - 20, CENTRE + 20
    for field, value in (("regionfrom", lo), ("regionto", hi)):
        box = d.find_element(By.ID, field)
        box.clear()
        box.send_keys(str(value), Keys.TAB)
    assert wait_for(lambda: text(d, "gross") != "", 3)
    counts = get_json(f"{server.url}/api/spectra/gamma/counts")[1]["counts"]
    gross = sum(counts[lo:hi + 1])
    n = hi - lo + 1
    # Background from the side regions of 5 channels, all at FLAT: FLAT a channel, known to
    # sqrt(5 FLAT) / 5 on each side.
    number = lambda id_: [float(w) for w in text(d, id_).replace(",", "").split() if _num(w)]
    assert number("gross")[:2] == [gross, pytest.approx(math.sqrt(gross), rel=0.05)]
    bg, bg_sigma = number("background")[:2]
    assert bg == pytest.approx(n * FLAT)
    assert bg_sigma == pytest.approx(n * math.sqrt(5 * FLAT) / 5 / math.sqrt(2), rel=0.05)
    net, net_sigma = number("net")[:2]
    assert net == pytest.approx(gross - n * FLAT, abs=0.05)
    assert net_sigma == pytest.approx(math.sqrt(gross + bg_sigma ** 2), rel=0.05)
    centroid = number("centroid")
    net_counts = [c - FLAT for c in counts[lo:hi + 1]]
    expected = sum((lo + i) * v for i, v in enumerate(net_counts)) / sum(net_counts)
    assert centroid[0] == pytest.approx(expected, abs=1e-3)
    # In keV through "poly 0.5 2", the channel's number being its centre.
    assert centroid[2] == pytest.approx(0.5 + 2 * expected, abs=2e-3)
    fwhm = number("fwhm")
    assert fwhm[0] == pytest.approx(2.3548 * SIGMA, abs=0.3)
    assert fwhm[2] == pytest.approx(2 * fwhm[0], abs=3e-3) and "keV" in text(d, "fwhm")
    assert url_params(d)["region"] == [f"{lo}_{hi}"]
    no_console_errors(d)


def _num(word):
    try:
        float(word)
        return True
    except ValueError:
        return False


def test_energy_axis_and_readout(browser, server):
    d = browser
    open_page(d, server, "spectrum=gamma")
    assert plot(d, "xtitle") == "energy (keV)" and plot(d, "ytitle") == "counts"
    ticks = list(map(float, plot(d, "xticks").split()))
    assert ticks[-1] > 1024 and ticks[-1] <= 0.5 + 2 * 1023.5
    canvas = d.find_element(By.ID, "plot")
    ActionChains(d).move_to_element(canvas).perform()
    words = text(d, "readout").split()
    channel = int(words[words.index("channel") + 1])
    assert f"{0.5 + 2 * channel:g} keV" in text(d, "readout") and "counts" in words
    d.find_element(By.TAG_NAME, "body").send_keys("e")  # channels on request
    assert wait_for(lambda: plot(d, "xtitle") == "channel", 3)
    assert float(plot(d, "xticks").split()[-1]) <= 1024
    assert url_params(d)["axis"] == ["channel"]


# One grammar and one evaluation everywhere: each text gives the same energy of a channel (its
# centre) in spectool's csv, the server's description, the page's readout and Python, or the
# same refusal in all four.
CALIBRATIONS = [
    ("poly 1 2", lambda k: 1 + 2 * k),
    ("POLY 1, 2", lambda k: 1 + 2 * k),
    ("poly 0.5, 0.25 1e-3", lambda k: 0.5 + 0.25 * k + 1e-3 * k * k),
    (" Poly 1 0.5 0 1e-4", lambda k: 1 + 0.5 * k + 1e-4 * k ** 3),
    ("poly 1 two", None),
]


def test_every_layer_reads_a_calibration_alike(browser, server, root):
    import varavodededor as vv
    d = browser
    for i, (calibration, energy) in enumerate(CALIBRATIONS):
        name = f"cal{i}"
        tcl(f"""
::Spectrum::New1D {{{root}/{name}}} 0 64 4
::Spectrum::Fill1D {{{root}/{name}}} {{1 2 3 40}}
::Spectrum::WriteCalibration {{{root}/{name}}} 1 {{{calibration}}}
""")
        csv = subprocess.run([SPECTOOL, "csv", str(root / name), "-axis", "energy"],
                             capture_output=True, text=True, check=True)
        rows = [line.split(",") for line in csv.stdout.split()]
        coefficients = get_json(f"{server.url}/api/spectra/{name}")[1]["calibrations"].get("1")
        spectrum = vv.read(root / name)
        open_page(d, server, f"spectrum={name}")
        ActionChains(d).move_to_element(d.find_element(By.ID, "plot")).perform()
        words = text(d, "readout").split()
        if energy is None:
            assert rows[0] == ["channel", "count"], calibration
            assert "no energy column" in csv.stderr
            assert coefficients is None and spectrum.calibration() is None
            assert "energy" not in words and plot(d, "xtitle") == "channel"
            continue
        assert rows[0] == ["channel", "count", "energy"], calibration
        for k in (0, 7, 63):
            assert float(rows[k + 1][2]) == pytest.approx(energy(k), rel=1e-12), calibration
        assert [sum(a * k ** n for n, a in enumerate(coefficients)) for k in (0, 7, 63)] == \
            pytest.approx([energy(k) for k in (0, 7, 63)], rel=1e-12), calibration
        assert spectrum.energies()[[0, 7, 63]].tolist() == \
            pytest.approx([energy(k) for k in (0, 7, 63)], rel=1e-12), calibration
        channel = int(words[words.index("channel") + 1])
        assert f"energy {round(energy(channel), 3):g} keV" in text(d, "readout"), calibration
        assert plot(d, "xtitle") == "energy (keV)"
    no_console_errors(d)


# The page's ticks against the library's, which spectool's pictures and the Tk viewer draw:
# channel axes, energy axes (rising, falling, curved, beyond a double's steps) and count
# axes, linear and log, on the rule table the server ships.
AXES = [(0, 1024, 6, None), (-5, 3, 4, None), (350, 450, 10, None), (0, 1, 3, None),
        (1e15, 1e15 + 4096, 5, None), (0.001, 0.0013, 5, None), (5, 5, 4, None),
        (0, 1024, 6, [0.5, 2]), (100, 110, 8, [3.0112, 0.399995]), (0, 4096, 7, [1, 0.5, 1e-4]),
        (0, 64, 5, [1, 0.5, 0, 1e-4]), (0, 1024, 5, [5e21, 1953.125]), (0, 100, 5, [0, -2])]
COUNT_AXES = [(0, 93, 1, 0), (-12, 500, 1, 0), (0, 1e9, 1, 0), (0, 0.37, 0.01, 0),
              (0, 4000, 1, 1), (0, 1e12, 1, 1), (0, 0.5, 0.002, 1)]


def library_rules():
    import ctypes
    import varavodededor as vv
    lib = ctypes.CDLL(vv.library_path())
    d, dp = ctypes.c_double, ctypes.POINTER(ctypes.c_double)
    lib.KAPaxisTicks.argtypes = [d, d, ctypes.c_int, dp, ctypes.c_int, dp, dp, dp]
    lib.KAPcountTicks.argtypes = [d, d, d, ctypes.c_int, dp, dp, dp, dp]
    lib.KAPformatTick.argtypes = [d, d, ctypes.c_char_p, ctypes.c_size_t]
    lib.KAPmapColour.argtypes = [d, dp]

    def label(v, step):
        buffer = ctypes.create_string_buffer(64)
        assert lib.KAPformatTick(v, step, buffer, 64) >= 0
        return buffer.value.decode()

    def axis(lo, hi, want, poly):
        at, values, step = (d * 256)(), (d * 256)(), d()
        c = (d * len(poly))(*poly) if poly else None
        n = lib.KAPaxisTicks(lo, hi, want, c, len(poly or ()), at, values, ctypes.byref(step))
        return [[at[i], label(values[i], step.value)] for i in range(n)]

    def counts(minimum, maximum, smallest, log):
        values, lo, hi, step = (d * 256)(), d(), d(), d()
        n = lib.KAPcountTicks(minimum, maximum, smallest, log, values, ctypes.byref(lo),
                              ctypes.byref(hi), ctypes.byref(step))
        return [lo.value, hi.value,
                [[values[i], "e%d" % round(math.log10(values[i])) if log
                  else label(values[i], step.value)] for i in range(n)]]

    def colour(t):
        rgb = (d * 3)()
        lib.KAPmapColour(t, rgb)
        return [round(c * 255) for c in rgb]

    return axis, counts, colour


def test_page_ticks_and_colours_are_the_librarys(browser, server):
    d = browser
    axis, counts, colour = library_rules()
    style = get_json(server.url + "/api/style")[1]
    assert style["colours"][::51] == [colour(k / 5) for k in range(6)]
    open_page(d, server, "spectrum=gamma")
    page = d.execute_async_script("""
        const [axes, counts, rules, done] = arguments;
        import('/plot.js').then((m) => done({
            axes: axes.map(([lo, hi, want, poly]) =>
                m.axisTicks(lo, hi, poly, want, rules).map((t) => [t.at, t.label.text])),
            counts: counts.map(([a, b, c, log]) => {
                const y = m.countAxis(a, b, c, log, rules);
                return [y.lo, y.hi, y.ticks.map((t) => [t.value,
                        t.label.exponent ? 'e' + t.label.exponent : t.label.text])];
            })})).catch((e) => done(String(e)));""", AXES, COUNT_AXES, style["ticks"])
    assert isinstance(page, dict), page
    for case, ticks in zip(AXES, page["axes"]):
        expected = axis(*case)
        assert [t[1] for t in ticks] == [t[1] for t in expected], case
        assert [t[0] for t in ticks] == pytest.approx([t[0] for t in expected], rel=1e-12), case
    for case, (lo, hi, ticks) in zip(COUNT_AXES, page["counts"]):
        elo, ehi, expected = counts(*case)
        assert (lo, hi) == pytest.approx((elo, ehi), rel=1e-12), case
        assert [t[1] for t in ticks] == [t[1] for t in expected], case
        assert [t[0] for t in ticks] == pytest.approx([t[0] for t in expected], rel=1e-12), case


def test_labels_fit_at_a_billion(browser, server, root):
    big = 1_000_000_000
    tcl(f"""
::Spectrum::New1D {{{root}/huge}} 0 4096 4
::Spectrum::Write1D {{{root}/huge}} 4090 3 [binary format n* {{{big} {big * 4 // 5} 184090}}] 4 1
::Spectrum::WriteCalibration {{{root}/huge}} 1 "poly 10000 3.25"
::Spectrum::New2D {{{root}/hugemap}} 0 64 0 64 5
::Spectrum::Write2D {{{root}/hugemap}} 60 2 60 2 [binary format n* {{{big} 184090 7 1}}] 5 1
""")
    d = browser
    for query in ("spectrum=huge", "spectrum=huge&log=1", "spectrum=hugemap"):
        open_page(d, server, query)
        assert ink_at_edges(d) == 0, query
    assert str(big) in plot(d, "barticks").split()
    open_page(d, server, "spectrum=huge")
    assert "1000000000" in plot(d, "yticks").split()


def test_a_recreated_spectrum_resets_its_view(browser, server, root):
    d = browser
    tcl(f"::Spectrum::New1D {{{root}/re}} 0 256 2\n::Spectrum::Fill1D {{{root}/re}} {{220 230}}")
    open_page(d, server, "spectrum=re&x=200_250&region=210_240", 2)
    tcl(f"::Spectrum::Delete {{{root}/re}}\n::Spectrum::New2D {{{root}/re}} 0 16 0 8 2\n"
        f"::Spectrum::Fill2D {{{root}/re}} {{1 2 3}} {{4 5 6}}")
    assert wait_for(lambda: body(d, "data-total") == "3", 5)
    assert wait_for(lambda: "x" not in url_params(d) and "region" not in url_params(d), 3)
    assert d.find_element(By.ID, "projectionbox").is_displayed()
    assert text(d, "error") == ""
    assert float(plot(d, "xticks").split()[-1]) <= 16
    tcl(f"::Spectrum::Delete {{{root}/re}}\n::Spectrum::New1D {{{root}/re}} 0 64 2\n"
        f"::Spectrum::Fill1D {{{root}/re}} {{5}}")
    assert wait_for(lambda: body(d, "data-total") == "1", 5)
    assert "64 channels" in text(d, "summary") and text(d, "error") == ""
    no_console_errors(d)


def test_a_never_written_spectrum_says_so(browser, server, root):
    tcl(f"::Spectrum::New2D {{{root}/empty2}} 0 8 0 8 2")
    d = browser
    for name in ("empty", "empty2"):
        open_page(d, server, f"spectrum={name}", 0)
        assert "never written" in text(d, "summary")
        assert "never written" in d.find_element(By.ID, "plot").get_attribute("aria-label")


def test_projections_are_sums_of_the_map(browser, server):
    d = browser
    open_page(d, server, "spectrum=sub/gg", sum(map(sum, GG)))
    assert d.find_element(By.ID, "projectionbox").is_displayed()
    assert not d.find_element(By.ID, "regionbox").is_displayed()
    assert plot(d, "barticks").split()[0] == "10"

    def project(axis, gate):
        Select(d.find_element(By.ID, "projaxis")).select_by_value(str(axis))
        for field, value in zip(("gatefrom", "gateto"), gate):
            box = d.find_element(By.ID, field)
            box.clear()
            box.send_keys(str(value))
        before = text(d, "projsummary")
        d.find_element(By.ID, "project").click()
        assert wait_for(lambda: text(d, "projsummary") != before, 5)
        return int(body(d, "data-projection-total"))

    assert project(1, (4, 9)) == sum(sum(row[4:10]) for row in GG)
    assert project(2, (10, 20)) == sum(GG[i][j] for i in range(10, 21) for j in range(32))
    # Less a background gate scaled by width, with both gates drawn on the total projection.
    for field, value in (("bgfrom", 30), ("bgto", 31)):
        d.find_element(By.ID, field).send_keys(str(value))
    assert project(1, (4, 9)) == sum(sum(row[4:10]) - 3 * sum(row[30:32]) for row in GG)
    assert "less 30-31 scaled" in text(d, "projsummary")
    assert d.execute_script("return document.getElementById('gateplot').width") > 0
    no_console_errors(d)


def test_ten_views_share_one_events_connection(browser, server, root):
    names = [f"view{k}" for k in range(10)]
    tcl("\n".join(f"::Spectrum::New1D {{{root}/{n}}} 0 64 4" for n in names))
    d = browser
    first = d.current_window_handle
    handles = []
    for n in names:
        d.switch_to.new_window("tab")
        handles.append(d.current_window_handle)
        open_page(d, server, f"spectrum={n}", 0)
        assert body(d, "data-events") == "shared worker"
    if sends_heartbeats(server, "gamma"):
        for h in handles:
            d.switch_to.window(h)
            assert wait_for(lambda: body(d, "data-live") == "live", 5)
            assert "live" in text(d, "livetext")
    else:
        time.sleep(1.5)  # every view's stream is open
    tcl("\n".join(f"::Spectrum::Fill1D {{{root}/{n}}} {{{k} {k}}}" for k, n in enumerate(names)))
    filled = time.time() * 1000
    late = []
    for h, n in zip(handles, names):
        d.switch_to.window(h)
        assert wait_for(lambda: body(d, "data-total") == "2", 3), n
        late.append(float(body(d, "data-updated")) - filled)
    assert max(late) < 1000, late
    print("ten views updated after", late, "ms")
    for h in handles:
        d.switch_to.window(h)
        d.close()
    d.switch_to.window(first)


@pytest.fixture
def lone_server(tmp_path):
    """A server of its own, to be stopped, serving one spectrum "s" of total 1."""
    root = tmp_path / "data"
    root.mkdir()
    tcl(f"::Spectrum::New1D {{{root}/s}} 0 16 2\n::Spectrum::Fill1D {{{root}/s}} {{1}}")
    s = Server(root)
    yield s
    s.close()


def test_a_missing_spectrum_stops_no_other_view(browser, server, root):
    """A view of a name that is no spectrum (yet) shares the browser's stream with the others:
    they keep their live updates, and it shows the spectrum once made."""
    d = browser
    first = d.current_window_handle
    tcl(f"::Spectrum::New1D {{{root}/present}} 0 8 4")
    d.switch_to.new_window("tab")
    open_page(d, server, "spectrum=present", 0)
    present = d.current_window_handle
    d.switch_to.new_window("tab")
    d.get(f"{server.url}/?spectrum=ghost")
    assert wait_for(lambda: "no such spectrum" in text(d, "error"), 5)
    ghost = d.current_window_handle
    d.switch_to.window(present)
    time.sleep(1)
    tcl(f"::Spectrum::Fill1D {{{root}/present}} {{1 2}}")
    assert wait_for(lambda: body(d, "data-total") == "2", 2)
    tcl(f"::Spectrum::New1D {{{root}/ghost}} 0 8 4\n::Spectrum::Fill1D {{{root}/ghost}} {{3}}")
    d.switch_to.window(ghost)
    assert wait_for(lambda: body(d, "data-total") == "1", 5)
    assert text(d, "error") == ""
    if sends_heartbeats(server, "gamma"):  # and the stream takes it in
        assert wait_for(lambda: body(d, "data-live") == "live", 5)
    for h in (present, ghost):
        d.switch_to.window(h)
        d.close()
    d.switch_to.window(first)


def test_a_stopped_server_shows(browser, lone_server):
    d, s = browser, lone_server
    open_page(d, s, "spectrum=s", 1)
    s.close()
    stopped = time.monotonic()
    assert wait_for(lambda: body(d, "data-live") == "stopped", 5)
    assert time.monotonic() - stopped < 5
    assert "no updates since" in text(d, "livetext")


def test_a_frozen_server_shows(browser, lone_server):
    d, s = browser, lone_server
    try:
        if not sends_heartbeats(s, "s"):
            pytest.skip("the server sends no heartbeats")
        open_page(d, s, "spectrum=s", 1)
        assert wait_for(lambda: body(d, "data-live") == "live", 5)
        s.proc.send_signal(signal.SIGSTOP)
        # Heartbeats come every 2 s at most; a view gives up on the stream 3 s after the last.
        assert wait_for(lambda: body(d, "data-live") != "live", 6)
        assert "no live updates since" in text(d, "livetext")
        assert wait_for(lambda: body(d, "data-live") == "stopped", 5)
    finally:
        s.proc.send_signal(signal.SIGCONT)


def test_tabs_without_a_shared_worker_elect_one_to_listen(browser, server, root):
    """Where SharedWorker is missing, the tabs share the stream of the one that holds a lock."""
    d = browser
    first = d.current_window_handle
    handles = []
    tcl(f"::Spectrum::New1D {{{root}/elect}} 0 8 4")
    for _ in range(2):
        d.switch_to.new_window("tab")
        d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": "delete window.SharedWorker"})
        handles.append(d.current_window_handle)
        open_page(d, server, "spectrum=elect", 0)
        assert body(d, "data-events") == "shared by the leading tab"
    time.sleep(1)
    tcl(f"::Spectrum::Fill1D {{{root}/elect}} {{1 2 3}}")
    for h in handles:
        d.switch_to.window(h)
        assert wait_for(lambda: body(d, "data-total") == "3", 3)
    # The leader leaves: the other tab takes the stream over and still follows fills.
    d.switch_to.window(handles[0])
    d.close()
    d.switch_to.window(handles[1])
    time.sleep(1)
    tcl(f"::Spectrum::Fill1D {{{root}/elect}} {{4}}")
    assert wait_for(lambda: body(d, "data-total") == "4", 3)
    d.close()
    d.switch_to.window(first)


def phone(driver, scale=3):
    """A phone's screen: 390 x 844 CSS pixels at scale device pixels each, with touch."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 844, "deviceScaleFactor": scale, "mobile": True})
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})


def desktop(driver):
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})


def test_a_phone(browser, server):
    d = browser
    phone(d)
    try:
        open_page(d, server, "spectrum=gamma")
        assert d.execute_script("return document.documentElement.scrollWidth <= innerWidth")
        canvas = d.find_element(By.ID, "plot")
        # Sharp: a device pixel for every pixel of the canvas.
        assert int(canvas.get_attribute("width")) == 3 * canvas.size["width"]
        assert canvas.size["width"] <= 390 and ink_at_edges(d) == 0
        # Two fingers spread apart zoom in.
        r = d.execute_script("const r = document.getElementById('plot').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2]")
        touch = lambda kind, dx: d.execute_cdp_cmd("Input.dispatchTouchEvent", {
            "type": kind, "touchPoints": [] if kind == "touchEnd" else
            [{"x": r[0] - dx, "y": r[1], "id": 1}, {"x": r[0] + dx, "y": r[1], "id": 2}]})
        touch("touchStart", 20)
        for dx in (40, 60, 80):
            touch("touchMove", dx)
        touch("touchEnd", 0)
        assert wait_for(lambda: "x" in url_params(d), 3)
        x0, x1 = map(float, url_params(d)["x"][0].split("_"))
        assert x1 - x0 == pytest.approx(1024 / 4, rel=0.1)
        d.find_element(By.ID, "theme").click()
        assert "dark" in body(d, "class")
        d.find_element(By.ID, "theme").click()
    finally:
        desktop(d)


@pytest.mark.skipif(not SHOTS, reason="VORN_SCREENSHOTS names no folder")
def test_screenshots(browser, server, root):
    """doc/web-display.png: a calibrated spectrum on its energy axis, a region marked;
    doc/web-matrix.png: a matrix with its colour scale; doc/web-phone.png: the page on a phone."""
    n = 128
    noise = random.Random(7)
    blob = " ".join(str(int(2e5 * math.exp(-((i - 70) ** 2 + (j - 50) ** 2) / 200)
                            + 3e3 * math.exp(-((i - 30) ** 2 + (j - 90) ** 2) / 60)
                            + noise.randint(0, 4)))
                    for i in range(n) for j in range(n))
    tcl(f"""
::Spectrum::New2D {{{root}/matrix}} 0 {n} 0 {n} 4
::Spectrum::Write2D {{{root}/matrix}} 0 {n} 0 {n} [binary format n* {{{blob}}}] 4 1
::Spectrum::WriteCalibration {{{root}/matrix}} 1 "poly 0 12.5"
::Spectrum::WriteCalibration {{{root}/matrix}} 2 "poly 0 12.5"
""")
    d = browser
    open_page(d, server, f"spectrum=gamma&x=340_470&region={CENTRE - 20}_{CENTRE + 20}")
    ActionChains(d).move_to_element(d.find_element(By.ID, "plot")).perform()
    d.save_screenshot(str(Path(SHOTS) / "web-display.png"))
    open_page(d, server, "spectrum=matrix")
    ActionChains(d).move_to_element(d.find_element(By.ID, "plot")).perform()
    d.save_screenshot(str(Path(SHOTS) / "web-matrix.png"))
    phone(d, 2)
    try:
        open_page(d, server, f"spectrum=gamma&x=300_500&region={CENTRE - 20}_{CENTRE + 20}")
        d.save_screenshot(str(Path(SHOTS) / "web-phone.png"))
    finally:
        desktop(d)


def test_peaks_fit_components_residuals_and_table(browser, server):
    """Peaks found are marked; the region's fit is drawn with its parts and residuals, and its
    table (area, centroid, FWHM with their sigmas, energy) copies as tab-separated text.
    With VORN_SCREENSHOTS, doc/web-fit.png."""
    d = browser
    open_page(d, server, f"spectrum=gamma&x=340_470&region={CENTRE - 30}_{CENTRE + 30}")
    d.find_element(By.ID, "findpeaks").click()
    assert wait_for(lambda: text(d, "peaksummary").startswith("1 peak,"), 10), text(d, "peaksummary")
    assert "800.5 keV" in text(d, "peaksummary")
    d.find_element(By.ID, "fitregion").click()
    assert wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, "#fittable td")) == 6, 10)
    cells = [c.text for c in d.find_elements(By.CSS_SELECTOR, "#fittable td")]
    centroid, fwhm = (float(cells[i].split(" ")[0]) for i in (1, 2))
    assert abs(centroid - CENTRE) < 0.05 and abs(fwhm - 2.3548 * SIGMA) < 0.2
    assert "\u00b1" in cells[3] and abs(float(cells[4].split(" ")[0]) - (0.5 + 2 * CENTRE)) < 0.1
    assert "\u03c7\u00b2/ndf" in text(d, "fitsummary")
    # The model in the fit's red over the plot's middle, and residuals drawn under it.
    red = d.execute_script("""
        const c = document.getElementById('plot'), g = c.getContext('2d');
        const px = g.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < px.length; i += 4)
            if (px[i] > 180 && px[i + 1] < 90 && px[i + 2] < 90) n++;
        return n;""")
    assert red > 50
    assert d.execute_script("return document.getElementById('residuals').width") > 0
    d.find_element(By.ID, "fitcopy").click()
    copied = wait_for(lambda: body(d, "data-copied"), 5)
    assert copied and copied.splitlines()[1].split("\t")[:4] == ["peak", "centroid", "FWHM", "area"]
    if SHOTS:
        ActionChains(d).move_to_element(d.find_element(By.ID, "fitbox")).perform()
        d.execute_script("window.scrollTo(0, 0)")
        d.set_window_size(1280, 1250)
        try:
            d.save_screenshot(str(Path(SHOTS) / "web-fit.png"))
        finally:
            d.set_window_size(1280, 900)
    d.find_element(By.ID, "fitclear").click()
    assert wait_for(lambda: not d.find_elements(By.CSS_SELECTOR, "#fittable td"), 5)
    # Calibrating needs the server's token, which this server was started without.
    d.find_element(By.ID, "callines").send_keys("800")
    d.find_element(By.ID, "calibrate").click()
    assert wait_for(lambda: "without -token" in text(d, "error"), 5), text(d, "error")


def test_calibration_from_the_peaks_with_the_token(browser, root, tmp_path):
    """With the server's token the page calibrates from given lines among the peaks, shows
    the new calibration, and undoes it."""
    token = tmp_path / "token"
    token.write_text("s3cret-token-of-the-lab\n")
    token.chmod(0o600)
    counts = " ".join(str(10 + (400 if 395 <= i <= 405 else 0) + (300 if 695 <= i <= 705 else 0))
                      for i in range(1024))
    tcl(f"::Spectrum::New1D {{{root}/cal}} 0 1024 4\n"
        f"::Spectrum::Write1D {{{root}/cal}} 0 1024 [binary format n* {{{counts}}}] 4 1")
    s = Server(root, "-token", str(token))
    d = browser
    try:
        open_page(d, s, "spectrum=cal")
        d.find_element(By.ID, "callines").send_keys("100, 175")
        d.find_element(By.ID, "caltoken").send_keys("s3cret-token-of-the-lab")
        d.find_element(By.ID, "calibrate").click()
        assert wait_for(lambda: text(d, "calsummary").startswith("poly "), 10), text(d, "error")
        assert wait_for(lambda: "calibration poly" in text(d, "summary"), 10)
        assert get_json(s.url + "/api/spectra/cal")[1]["texts"]["calibration"]["1"].startswith("poly ")
        d.find_element(By.ID, "calundo").click()
        assert wait_for(lambda: text(d, "calsummary") == 'restored ""', 10), text(d, "error")
        assert get_json(s.url + "/api/spectra/cal")[1]["texts"]["calibration"] == {}
    finally:
        assert s.close() == (0, "")
        (root / "cal").unlink()
