// spectool against its anchors, in paired rounds on two 4096 x 4096 int32 matrices as a
// sorter fills them:
//   sum OUT A B   against   cat A B > /dev/null (the same bytes read once, by another program)
//   png M FILE    against   the compressed read of M that feeds the picture (7 x 8 blocks for
//                           800 x 600), as a program of its own: this one, run with
//                           --read M, which maps M afresh as spectool does
// and, beside it, against ::Spectrum::Read2D with the same compressions in a tclsh, the
// read a Tcl display made for its picture.
// Times are CPU seconds (user + system) of the spawned programs; each figure is the median
// of the rounds' ratios with the quartiles.
#include "api/kapaccess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kSide = 4096;
constexpr int kRounds = 9;

// CPU seconds of a program run to completion, its standard output thrown away.
double runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}

struct Figure {
    std::vector<double> ratios, op, anchor;
    void add(double o, double a) {
        op.push_back(o);
        anchor.push_back(a);
        ratios.push_back(o / a);
    }
    static double at(std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[size_t(q * double(v.size() - 1) + 0.5)];
    }
    void print(const char* label, double target) const {
        std::printf("%-34s %7.3f s  %7.3f s  %5.2f [%.2f-%.2f]  target <= %.0f\n", label,
                    at(op, 0.5), at(anchor, 0.5), at(ratios, 0.5), at(ratios, 0.25),
                    at(ratios, 0.75), target);
    }
};

} // namespace

int main(int argc, char** argv) {
    const int factors[8] = {7, 8, 1, 1, 1, 1, 1, 1};
    if (argc == 3 && std::string(argv[1]) == "--read") {
        std::vector<int32_t> blocks(size_t(kSide / 7) * (kSide / 8));
        KAPsetDefaultCompression(factors);
        return KAPread2dSpectrum(argv[2], 0, kSide, 0, kSide, blocks.data(), 5) == 0 ? 0 : 1;
    }
    char dirTemplate[] = "/tmp/vornbench.XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate, a = dir + "/a", b = dir + "/b", out = dir + "/out";
    std::vector<int32_t> counts(size_t(kSide) * kSide);
    // A sorted gamma-gamma matrix: a background falling with energy, ridges where either
    // gamma is one of a cascade's lines, peaks where both are, and counting noise.
    const int lines[] = {310, 505, 1117, 1460, 2210, 2614, 3005};
    uint32_t noise = 12345;
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y) {
            double v = 300 * std::exp(-(x + y) / 1200.0);
            for (int e : lines) {
                const double dx = x - e, dy = y - e;
                v += 40 * std::exp(-dx * dx / 18) + 40 * std::exp(-dy * dy / 18) +
                     900 * std::exp(-(dx * dx + dy * dy) / 18);
            }
            noise = noise * 1664525u + 1013904223u;
            v *= 0.75 + 0.5 * double(noise >> 8) / double(1u << 24);
            counts[size_t(x) * kSide + size_t(y)] = int32_t(v);
        }
    for (const std::string* s : {&a, &b})
        if (KAPcreate2dSpectrum(s->c_str(), 0, kSide, 0, kSide, 0, 5) != 0 ||
            KAPwrite2dSpectrum(s->c_str(), 0, kSide, 0, kSide, counts.data(), 5 | 0x100) != 0)
            return 1;
    const std::string tool = VORN_SPECTOOL;

    // Each pair in alternating order, so that neither side always runs on what the other
    // left in the caches.
    const std::string script = dir + "/read2d.tcl";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fprintf(f,
                     "lappend auto_path {%s}\npackage require VaraVodEdedor\n"
                     "::Spectrum::Read2D {%s} 0 %d 0 %d 7 8 5\n",
                     VORN_BUILD_DIR, a.c_str(), kSide, kSide);
        std::fclose(f);
    }
    Figure sum, png, pngTcl;
    for (int round = 0; round < kRounds; ++round) {
        const bool anchorFirst = round % 2 == 0;
        double cat = anchorFirst ? runProgram({"/bin/cat", a, b}) : 0;
        // The command as a user first runs it, into a new name: freeing the last round's
        // output is no part of it.
        unlink(out.c_str());
        const double s = runProgram({tool, "sum", out, a, b});
        if (!anchorFirst) cat = runProgram({"/bin/cat", a, b});
        sum.add(s, cat);
    }
    for (int round = 0; round < kRounds; ++round) {
        const bool anchorFirst = round % 2 == 0;
        double read = anchorFirst ? runProgram({"/proc/self/exe", "--read", a}) : 0;
        const double p = runProgram({tool, "png", a, dir + "/a.png"});
        if (!anchorFirst) read = runProgram({"/proc/self/exe", "--read", a});
        png.add(p, read);
        pngTcl.add(p, runProgram({VORN_TCLSH, script}));
    }
    std::printf("%-34s %9s  %9s  %s\n", "operation", "op", "anchor", "ratio [quartiles]");
    sum.print("sum of two 4096x4096 int32", 4);
    png.print("png of a 4096x4096 int32 matrix", 2);
    pngTcl.print("  the same against Read2D in tclsh", 2);
    std::printf("anchors: cat A B > /dev/null; a program reading A compressed 7 x 8;\n"
                "         tclsh running ::Spectrum::Read2D A 0 4096 0 4096 7 8 5\n");
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
