/*
 * spectoolrun.h -- spectool's tests' way of running spectool as users do: its exit status and
 * its two outputs, with no display, a hang killed after a minute.
 */
#ifndef VORNTEST_SPECTOOLRUN_H
#define VORNTEST_SPECTOOLRUN_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "fixtures/specfile.h"

namespace {

using vorntest::TempDir;

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& word) {
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* Runs spectool with the arguments; no display, whatever the caller's session has. A run
 * that takes longer than a minute is killed: a hang fails the test instead of the suite. */
Result run(const TempDir& dir, const std::vector<std::string>& args) {
    std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY timeout -s KILL 60 " + quote(VORN_SPECTOOL);
    for (const auto& a : args)
        command += " " + quote(a);
    command += " >" + quote(dir.file("stdout")) + " 2>" + quote(dir.file("stderr"));
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir.file("stdout")),
            slurp(dir.file("stderr"))};
}

} // namespace

#endif
