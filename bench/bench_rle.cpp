// Run-length codec throughput against a plain memcpy of the same bytes. Prints, per data
// shape, how many times slower than memcpy encoding and decoding are, in CPU time.
#include "support/vornsupport.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// 2^18 counts of four bytes each make the 1 MiB that each benchmark moves per iteration.
constexpr size_t kChannels = 1 << 18; // 1 MiB of 32-bit counts

// Counts as a read delivers them: 32-bit little-endian words.
std::vector<unsigned char> makeData(int shape) {
    std::vector<uint32_t> counts(kChannels, 0);
    std::mt19937 rng(7);
    // Peaks start every 4096 channels, 64 in all, each 40 channels of counts 100 to 217 with zeros
    // between.
    if (shape == 0) { // sparse: a few peaks on an empty background
        for (size_t c = 0; c < kChannels; c += 4096)
            for (size_t k = 0; k < 40 && c + k < kChannels; ++k)
                counts[c + k] = 100 + k * 3;
    } else if (shape == 1) { // dense, small counts everywhere
        for (auto& v : counts)
            v = rng() % 200;
    } else { // incompressible
        for (auto& v : counts)
            v = rng();
    }
    std::vector<unsigned char> bytes(kChannels * 4);
    // Copies the words in host byte order, so the bytes are little-endian only on a little-endian
    // host.
    memcpy(bytes.data(), counts.data(), bytes.size());
    return bytes;
}

const char* const kShapeNames[] = {"sparse", "dense", "random"};

void BM_Memcpy(benchmark::State& state) {
    const auto in = makeData(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kShapeNames[state.range(0)]);
}

void BM_Encode(benchmark::State& state) {
    const auto in = makeData(static_cast<int>(state.range(0)));
    // Output buffer sized by RLE_MAX_ENCODED of the input size and allocated once, outside the
    // timed loop.
    std::vector<unsigned char> out(RLE_MAX_ENCODED(in.size()));
    unsigned int n = 0;
    for (auto _ : state) {
        n = RLE_Compress(in.data(), out.data(), static_cast<unsigned int>(in.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    // Uses n from the last iteration; 0.25 would mean the encoding is a quarter of the input's
    // size.
    state.counters["ratio_out_in"] = static_cast<double>(n) / static_cast<double>(in.size());
    state.SetLabel(kShapeNames[state.range(0)]);
}

void BM_Decode(benchmark::State& state) {
    const auto in = makeData(static_cast<int>(state.range(0)));
    std::vector<unsigned char> enc(RLE_MAX_ENCODED(in.size()));
    // Encoded once, then shrunk to the bytes written, so the timed decode gets exactly the encoded
    // length.
    enc.resize(RLE_Compress(in.data(), enc.data(), static_cast<unsigned int>(in.size())));
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        int rc = RLE_UncompressChecked(enc.data(), static_cast<unsigned int>(enc.size()),
                                       out.data(), static_cast<unsigned int>(out.size()));
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    // Compared once after timing, so a wrong decode marks the run as an error without slowing the
    // loop.
    if (out != in) state.SkipWithError("round trip failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kShapeNames[state.range(0)]);
}

// DenseRange(0, 2) registers arguments 0, 1 and 2, giving run names such as BM_Memcpy/1 that main
// looks up.
BENCHMARK(BM_Memcpy)->DenseRange(0, 2);
BENCHMARK(BM_Encode)->DenseRange(0, 2);
BENCHMARK(BM_Decode)->DenseRange(0, 2);

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        // Passes the runs on so the console table still prints.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Initialize takes the library's own flags from the command line before any benchmark runs.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int shape = 0; shape < 3; ++shape) {
        const std::string arg = "/" + std::to_string(shape);
        const auto mc = reporter.times.find("BM_Memcpy" + arg);
        const auto en = reporter.times.find("BM_Encode" + arg);
        const auto de = reporter.times.find("BM_Decode" + arg);
        // Skips a shape whose runs were filtered out, or whose memcpy time is zero and would
        // divide by zero.
        if (mc == reporter.times.end() || en == reporter.times.end() ||
            de == reporter.times.end() || mc->second <= 0)
            continue;
        printf("rle %-6s: encode %.1fx memcpy time, decode %.1fx memcpy time\n", kShapeNames[shape],
               en->second / mc->second, de->second / mc->second);
    }
    benchmark::Shutdown();
    return 0;
}
