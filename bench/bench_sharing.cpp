// What sharing costs: the unlocked hot paths (a window write and read of allocated counts, a
// lookup of a cached spectrum) and structural changes that take the file lock (a text
// rewrite, a zeroing), beside one bare lock and unlock of the same file. Each figure is the
// median of interleaved rounds, in microseconds per call. Built with -DVORN_BENCH_NO_LOCK
// against a store without the lock, the same program gives the figures to compare with.
#include "store/vornstore.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kChannels = 4096;
constexpr int kRounds = 31;
constexpr int kCalls = 2000;

struct Row {
    const char* label;
    std::function<int()> call;
    std::vector<double> times = {};
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    char dirTemplate[] = "/tmp/vornbench.XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string path = std::string(dirTemplate) + "/s";
    const char* name = path.c_str();
    int32_t base[1] = {0}, range[1] = {kChannels}, one[1] = {1};
    if (vornCreateSpectrum(name, 1, base, range, 0, 5, 0, 5) != KAP_OK) return 1;
    std::vector<int32_t> counts(kChannels, 7), back(kChannels);
    uint32_t status = 0;
    int32_t window[1] = {256};
    if (vornWriteSpectrum(name, 1, 0, kChannels, base, range, 5 | 0x100, counts.data(), &status) !=
            KAP_OK ||
        vornWriteString(name, 0, 1, 5, "first") != KAP_OK)
        return 1;

    std::vector<Row> rows = {
        {"write 256 allocated counts (no lock)",
         [&] {
             return vornWriteSpectrum(name, 1, 0, 256, base, window, 5 | 0x100, counts.data(),
                                      &status);
         }},
        {"read 256 counts (no lock)",
         [&] {
             return vornReadSpectrum(name, 1, 0, 256, base, window, one, 5, back.data(), &status);
         }},
        {"look up a cached spectrum (no lock)",
         [&] {
             SpectrumDescription d;
             return vornLookupSpectrum(name, &d) ? 0 : -1;
         }},
        {"rewrite a text (locked)", [&] { return vornWriteString(name, 0, 1, 5, "again"); }},
        {"zero the spectrum (locked)", [&] { return vornZeroSpectrum(name, 1); }},
#ifndef VORN_BENCH_NO_LOCK
        {"bare lock and unlock",
         [&] {
             DirectDescriptor* d = vornParsePathname(name);
             int rc = vornLockFile(d, 1);
             vornUnlockFile(d);
             return rc;
         }},
#endif
    };
    for (int round = 0; round < kRounds; ++round)
        for (Row& row : rows) {
            const auto t0 = Clock::now();
            for (int i = 0; i < kCalls; ++i)
                if (row.call() != 0) {
                    std::fprintf(stderr, "%s failed: %s\n", row.label, errmsg);
                    return 1;
                }
            row.times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCalls);
        }
    std::printf("%-40s %10s %10s\n", "operation", "us/call", "spread");
    for (const Row& row : rows) {
        const double m = median(row.times);
        const double lo = *std::min_element(row.times.begin(), row.times.end());
        std::printf("%-40s %10.3f %9.0f%%\n", row.label, m, 100.0 * (m - lo) / m);
    }
    vornDeleteSpectrum(name);
    rmdir(dirTemplate);
    return 0;
}
