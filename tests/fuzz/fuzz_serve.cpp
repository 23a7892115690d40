/*
 * fuzz_serve.cpp -- the spectrum server's request handling without sockets: an input is a
 * request (first line "METHOD URI", then the Host and Authorization headers' values, one a
 * line) answered by the routes over a folder of small spectra, every streamed reply read to
 * its end.  No input may crash, hang or leak; a JSON reply must be valid UTF-8, and a status
 * one the server documents.  Pictures are not drawn (that is the renderer's own fuzzing):
 * their parameters are checked all the same.
 */
#include "api/kapaccess.h"
#include "serve/internal.h"
#include "view/spectrumdata.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

vornserve::Site site;

void make(const std::string& root) {
    const std::string sub = root + "/sub";
    mkdir(sub.c_str(), 0700);
    KAPcreate1dSpectrum((root + "/gamma").c_str(), 0, 64, 0, 4);
    const uint32_t gamma[4] = {1, 7, 3, 9};
    KAPwrite1dSpectrum((root + "/gamma").c_str(), 10, 4, gamma, 4);
    KAPwriteCalibration((root + "/gamma").c_str(), 1, "poly 0.5 2");
    KAPcreate2dSpectrum((root + "/sub/gg").c_str(), -4, 16, 2, 8, 0, 5);
    const int32_t gg[4] = {-3, 5, 2, 1 << 30};
    KAPwrite2dSpectrum((root + "/sub/gg").c_str(), -4, 2, 2, 2, gg, 5);
    KAPcreate1dSpectrum((root + "/fl").c_str(), -2, 6, 0, 6);
    // NaN, +inf, 2.5 as the calls take counts: big-endian
    const uint32_t fl[3] = {0x0000c07fu, 0x0000807fu, 0x00002040u};
    KAPwrite1dSpectrum((root + "/fl").c_str(), 0, 3, fl, 6);
    KAPcreate1dSpectrum((root + "/sub/counts").c_str(), 0, 8, 0, 2);
    FILE* f = std::fopen((root + "/notes").c_str(), "w");
    if (f) {
        std::fputs("no spectrum\n", f);
        std::fclose(f);
    }
}

void setUp() {
    if (!site.root.empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_serve.XXXXXX";
    if (!mkdtemp(&pattern[0])) std::abort();
    char* real = realpath(pattern.c_str(), nullptr);
    site.root = real;
    std::free(real);
    site.token = "fuzz-token-0123456789";
    site.hosts = {"lab.example"};
    make(site.root);
    vornserve::installGuard();
    std::atexit([] { std::system(("rm -rf '" + site.root + "'").c_str()); });
}

std::string line(const std::string& s, std::size_t& at) {
    std::size_t end = s.find('\n', at);
    if (end == std::string::npos) end = s.size();
    std::string out = s.substr(at, end - at);
    at = end < s.size() ? end + 1 : end;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    const std::string first = line(input, at);
    vornserve::Request request;
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.uri = space == std::string::npos ? "" : first.substr(space + 1);
    request.hasHost = at < input.size();
    request.host = line(input, at);
    request.authorization = line(input, at);

    vornserve::Reply reply = vornserve::answer(site, request);
    if (reply.later) reply = reply.later();
    static const unsigned statuses[] = {200, 400, 401, 403, 404, 405, 409, 500, 503};
    if (std::find(std::begin(statuses), std::end(statuses), reply.status) == std::end(statuses)) {
        std::fprintf(stderr, "undocumented status %u\n", reply.status);
        std::abort();
    }
    std::string body = reply.body;
    if (reply.stream) {
        for (int pieces = 0; reply.stream->next(body); ++pieces)
            if (pieces > 100000) std::abort(); // a stream that never ends
    }
    if (reply.type.compare(0, 16, "application/json") == 0 && vornview::validUtf8(body) != body) {
        std::fprintf(stderr, "a JSON reply that is not UTF-8\n");
        std::abort();
    }
    // For triage of an input: what the server answered.
    if (std::getenv("FUZZ_SERVE_PRINT"))
        std::fprintf(stderr, "%u %s\n%s\n", reply.status, reply.type.c_str(), body.c_str());
    return 0;
}
