"""The server's analysis: peaks and fits of a spectrum, and the token-guarded calibration and
gate, with their errors."""

import pytest

from conftest import CENTRE, FLAT, PEAK, SIGMA, Server, get_json, request, tcl

TOKEN = "s3cret-token-of-the-lab"
AUTH = {"Authorization": "Bearer " + TOKEN}


@pytest.fixture(scope="module")
def guarded(root, tmp_path_factory):
    token = tmp_path_factory.mktemp("token") / "token"
    token.write_text(TOKEN + "\n")
    token.chmod(0o600)
    s = Server(root, "-token", str(token))
    yield s
    assert s.close() == (0, "")


def test_peaks_and_fit_of_a_spectrum(server):
    status, body = get_json(server.url + "/api/spectra/gamma/peaks")
    assert status == 200 and body["calibrated"]
    assert len(body["peaks"]) == 1
    p = body["peaks"][0]
    assert abs(p["position"] - CENTRE) < 0.5 and abs(p["energy"] - (0.5 + 2 * CENTRE)) < 1
    assert abs(p["fwhm"] - 2.3548 * SIGMA) < 1.5

    status, body = get_json(server.url + "/api/spectra/gamma/fit?from=360&to=440&peaks=1")
    assert status == 200 and body["converged"], body
    f = body["peaks"][0]
    assert abs(f["centroid"]["value"] - CENTRE) < 0.05
    assert abs(f["fwhm"]["value"] - 2.3548 * SIGMA) < 0.2
    assert abs(f["area"]["value"] - PEAK * SIGMA * 2.5066) < 0.02 * PEAK * SIGMA * 2.5066
    assert f["area"]["sigma"] > 0 and abs(f["energy"]["value"] - (0.5 + 2 * CENTRE)) < 0.1
    curve = body["curve"]
    assert curve["channels"][0] == 360 and len(curve["total"]) == 81
    assert len(curve["peaks"]) == 1 and abs(curve["background"][0] - FLAT) < 1


@pytest.mark.parametrize("url,status,says", [
    ("/api/spectra/gamma/fit", 400, "from and to"),
    ("/api/spectra/gamma/fit?from=10&to=5000", 400, "not within"),
    ("/api/spectra/gamma/fit?from=10&to=100&peaks=99", 400, "peaks is"),
    ("/api/spectra/gamma/fit?from=10&to=100&tail=maybe", 400, "tail is 0 or 1"),
    ("/api/spectra/gamma/peaks?fwhm=-3", 400, "fwhm"),
    ("/api/spectra/gamma/peaks?colour=red", 400, "unknown parameter"),
    ("/api/spectra/sub/gg/peaks", 400, "1-D"),
    ("/api/spectra/empty/fit?from=0&to=15", 400, "no counts"),
    ("/api/spectra/fl/fit?from=-5&to=2", 400, "negative"),
])
def test_analysis_errors(server, url, status, says):
    got, body = get_json(server.url + url)
    assert got == status and says in body["reason"], body


def test_calibration_and_gate_need_the_token_and_post(server, guarded):
    assert request(server.url + "/api/spectra/gamma/calibration?lines=801",
                   method="POST")[0] == 403
    assert request(guarded.url + "/api/spectra/gamma/calibration?lines=801",
                   method="POST")[0] == 401
    assert request(guarded.url + "/api/spectra/gamma/calibration?lines=801")[0] == 405
    assert request(guarded.url + "/api/spectra/sub/gg/gate?out=g&x=1:2",
                   headers=AUTH)[0] == 405


def test_calibration_written_and_undone(root, guarded):
    tcl(f"""::Spectrum::New1D {{{root}/cal}} 0 1024 4
::Spectrum::Write1D {{{root}/cal}} 0 1024 [binary format n* {{{" ".join(
        str(10 + (400 if 395 <= i <= 405 else 0) + (300 if 695 <= i <= 705 else 0))
        for i in range(1024))}}}] 4 1""")
    try:
        url = guarded.url + "/api/spectra/cal/calibration"
        status, body = get_json(url + "?lines=100,175", method="POST", headers=AUTH)
        assert status == 200, body
        assert body["previous"] == "" and body["text"].startswith("poly ")
        a0, a1 = body["coefficients"][0]["value"], body["coefficients"][1]["value"]
        assert abs(a1 - 0.25) < 1e-3 and abs(a0) < 0.5
        texts = get_json(guarded.url + "/api/spectra/cal")[1]["texts"]
        assert texts["calibration"]["1"] == body["text"]
        assert texts["information"]["32"] == "previous calibration 1: "
        status, body = get_json(url + "?undo=1", method="POST", headers=AUTH)
        assert status == 200 and body["restored"] == ""
        assert get_json(url + "?source=Xx1", method="POST", headers=AUTH)[0] == 400
        assert get_json(url, method="POST", headers=AUTH)[0] == 400
    finally:
        (root / "cal").unlink()


def test_gate_into_a_new_spectrum(root, guarded):
    url = guarded.url + "/api/spectra/sub/gg/gate"
    try:
        status, body = get_json(url + "?out=sub/gx&x=2:3&bg=10:10", method="POST", headers=AUTH)
        assert status == 200, body
        status, counts = get_json(guarded.url + "/api/spectra/sub/gx/counts")
        assert status == 200
        values = counts["counts"] if isinstance(counts, dict) else counts
        expect = [(7 * 2 + 3 * j) % 11 + (7 * 3 + 3 * j) % 11 - 2 * ((7 * 10 + 3 * j) % 11)
                  for j in range(32)]
        assert values == pytest.approx(expect)
        status, body = get_json(url + "?out=sub/gx&x=2:3", method="POST", headers=AUTH)
        assert status == 400 and "force" in body["reason"]
        assert get_json(url + "?out=sub/gx&x=2:3&force=1", method="POST", headers=AUTH)[0] == 200
        for bad in ("out=../gx&x=1:2", "out=g&x=1:99", "out=g", "out=g&x=3:2",
                    "out=g&project=z", "x=1:2"):
            assert get_json(url + "?" + bad, method="POST", headers=AUTH)[0] == 400, bad
    finally:
        for name in ("gx",):
            if (root / "sub" / name).exists():
                (root / "sub" / name).unlink()
