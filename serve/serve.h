// serve.h -- `spectool serve`: the spectra below a folder over HTTP, with a web display.
#ifndef VORNSERVE_SERVE_H
#define VORNSERVE_SERVE_H

#include "view/spectool.h"

#include <string>
#include <vector>

namespace vornview {

struct ServeOptions {
    std::string dir;                       // the served folder
    std::string listen = "127.0.0.1:8080"; // HOST:PORT or [HOST]:PORT; port 0 picks one
    std::string tokenFile;                 // empty: no changes accepted
    std::vector<std::string> hosts;        // host names answered beside loopback ones
    std::string webDir;                    // the page's files; empty: found beside spectool
};

// Serves until SIGINT or SIGTERM.  Returns the exit status: 0 after a signal, 1 when the
// server cannot start (the reason on standard error), 2 for a bad address.
int serve(const ServeOptions& options);

// Registers `serve` with spectool's command line.
void setupServe(CLI::App& app, Action& action);

} // namespace vornview

#endif
