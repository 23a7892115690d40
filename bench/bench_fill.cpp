// Fill handles against the plain loop a sort program would otherwise run on a private
// histogram: 10^8 random channels into 16,384 int32 counts, each way, in one run. Then two
// processes fill one spectrum in shared mode at once, and every count is checked.
#include "api/kapaccess.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kChannels = 16384;
constexpr size_t kBatch = 1000000; // channels per call; the batch is filled kPasses times
constexpr int kPasses = 100;
constexpr int kRepeats = 5; // best of, each side, interleaved

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double plainLoop(const std::vector<int32_t>& batch, std::vector<int32_t>& counts) {
    auto t0 = Clock::now();
    for (int p = 0; p < kPasses; ++p)
        for (int32_t c : batch)
            ++counts[size_t(c)];
    asm volatile("" : : "r"(counts.data()) : "memory");
    return seconds(t0);
}

/* Fills the batch kPasses times, perCall channels per call; the time of 10^8 fills. */
double fillLoop(KAPfill* f, const std::vector<int32_t>& batch, size_t perCall = kBatch) {
    // Calls of a few channels each are slow enough for a tenth of the fills to tell.
    const int passes = perCall < kBatch ? kPasses / 10 : kPasses;
    auto t0 = Clock::now();
    for (int p = 0; p < passes; ++p)
        for (size_t i = 0; i < batch.size(); i += perCall)
            if (KAPfill1dSpectrum(f, batch.data() + i, std::min(perCall, batch.size() - i)) != 0)
                std::abort();
    return seconds(t0) * kPasses / passes;
}

double timedFill(const std::string& name, int mode, const std::vector<int32_t>& batch,
                 size_t perCall = kBatch) {
    KAPfill* f = KAPattachSpectrum(name.c_str(), mode);
    if (!f) {
        std::fprintf(stderr, "attach %s: %s\n", name.c_str(), KAPerrorMessage(VORNerrno));
        std::exit(1);
    }
    double t = fillLoop(f, batch, perCall);
    KAPdetachSpectrum(f);
    return t;
}

/* Times call(f) over the batch as fillLoop does, on a fresh handle; the time of 10^8 fills. */
template <class Call> double timedCall(const std::string& name, int mode, Call call) {
    KAPfill* f = KAPattachSpectrum(name.c_str(), mode);
    if (!f) std::exit(1);
    auto t0 = Clock::now();
    for (int p = 0; p < kPasses; ++p)
        if (call(f) != 0) std::abort();
    const double t = seconds(t0);
    KAPdetachSpectrum(f);
    return t;
}

} // namespace

int main() {
    char dir[] = "/tmp/bench_fill.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string name = std::string(dir) + "/s";
    if (KAPcreate1dSpectrum(name.c_str(), 0, kChannels, 0, 5) != 0) return 1;

    std::vector<int32_t> batch(kBatch);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> pick(0, kChannels - 1);
    for (auto& c : batch)
        c = pick(rng);

    const std::vector<int64_t> wide(batch.begin(), batch.end());
    const std::vector<uint64_t> ones(kBatch, 1);
    // The batch's own tally, added as one window per pass: 10^6 fills' worth each.
    std::vector<uint64_t> tally(kChannels, 0);
    for (int32_t c : batch)
        ++tally[size_t(c)];

    std::vector<int32_t> privateCounts(kChannels, 0);
    double plain = 1e30, exclusive = 1e30, shared = 1e30, sharedSmall = 1e30;
    double shared64 = 1e30, weighted = 1e30, window = 1e30;
    for (int r = 0; r < kRepeats; ++r) {
        plain = std::min(plain, plainLoop(batch, privateCounts));
        exclusive = std::min(exclusive, timedFill(name, KAP_FILL_EXCLUSIVE, batch));
        shared = std::min(shared, timedFill(name, KAP_FILL_SHARED, batch));
        sharedSmall = std::min(sharedSmall, timedFill(name, KAP_FILL_SHARED, batch, 16));
        shared64 = std::min(shared64, timedCall(name, KAP_FILL_SHARED, [&](KAPfill* f) {
                                return KAPfill1dSpectrum64(f, wide.data(), wide.size());
                            }));
        weighted =
            std::min(weighted, timedCall(name, KAP_FILL_SHARED, [&](KAPfill* f) {
                         return KAPfill1dSpectrumWeighted(f, wide.data(), ones.data(), wide.size());
                     }));
        window = std::min(window, timedCall(name, KAP_FILL_SHARED, [&](KAPfill* f) {
                              return KAPadd1dSpectrum(f, 0, kChannels, tally.data());
                          }));
        KAPzeroSpectrum(name.c_str()); // keeps the int32 counts far from saturation
    }

    // Two processes at once, each the whole 10^8; nothing may be lost.
    KAPzeroSpectrum(name.c_str());
    auto t0 = Clock::now();
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        if (child == 0) {
            KAPfill* f = KAPattachSpectrum(name.c_str(), KAP_FILL_SHARED);
            if (!f) _exit(2);
            fillLoop(f, batch);
            KAPdetachSpectrum(f);
            _exit(0);
        }
    }
    int failedChildren = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedChildren;
    }
    const double pair = seconds(t0);
    std::vector<int64_t> expected(kChannels, 0);
    for (int32_t c : batch)
        expected[size_t(c)] += 2 * kPasses;
    std::vector<int32_t> got(kChannels);
    int zero[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    KAPsetDefaultCompression(zero);
    int64_t lost = 0;
    if (KAPread1dSpectrum(name.c_str(), 0, kChannels, got.data(), 5) != 0) return 1;
    for (int32_t c = 0; c < kChannels; ++c)
        lost += expected[size_t(c)] - got[size_t(c)];
    KAPdeleteSpectrum(name.c_str());
    rmdir(dir);

    const double fills = double(kBatch) * kPasses;
    struct Row {
        const char* what;
        double time, floor;
    } rows[] = {
        {"plain ++counts[c], private array", plain, 0},
        {"KAPfill1dSpectrum, exclusive", exclusive, 0.7},
        {"KAPfill1dSpectrum, shared, one process", shared, 0.2},
        {"  the same, 16 channels per call", sharedSmall, 0},
        {"KAPfill1dSpectrum64, shared", shared64, 0.2},
        {"KAPfill1dSpectrumWeighted, weights 1", weighted, 0},
        {"KAPadd1dSpectrum of each batch's tally", window, 2.0},
    };
    int below = 0;
    std::printf("10^8 random channels into %d int32 counts (best of %d)\n", kChannels, kRepeats);
    std::printf("  %-40s %8s %8s %7s %6s\n", "", "seconds", "ns/fill", "ratio", "floor");
    for (const Row& r : rows) {
        const double ratio = plain / r.time;
        const bool low = r.floor > 0 && ratio < r.floor;
        below += low;
        std::printf("  %-40s %8.3f %8.2f %7.2f %6.2f%s\n", r.what, r.time, 1e9 * r.time / fills,
                    ratio, r.floor, low ? "  BELOW" : "");
    }
    std::printf("  two processes, shared, 2 x 10^8 at once: %.3f s wall, %lld fills lost%s\n", pair,
                static_cast<long long>(lost), failedChildren ? ", a filler failed" : "");
    std::printf("  %d below the floor\n", below + (lost != 0 || failedChildren != 0));
    return 0;
}
