// Window transfers, conversions and block-maximum compression, each against memcpy of the
// bytes it moves (the larger of its input and output), measured in the same run. After the
// usual benchmark table it prints one line per operation: its speed as a fraction of
// memcpy's (1.00 = as fast as memcpy) and the floor it must reach.
#include "window/vornwindow.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSide = 4096; // 4096 x 4096 elements
constexpr size_t kElems = size_t(kSide) * kSide;
constexpr uint32_t kMagic = 0x189C5E39u;
constexpr uint32_t kMagicSwapped = 0x395E9C18u;

std::vector<uint8_t> makeHeader(bool swapped) {
    std::vector<uint8_t> h(512, 0);
    auto put = [&](size_t off, uint32_t v) {
        if (swapped) v = __builtin_bswap32(v);
        std::memcpy(&h[off], &v, 4);
    };
    const uint32_t magic = swapped ? kMagicSwapped : kMagic;
    std::memcpy(&h[0], &magic, 4);
    put(40, 2);
    for (size_t d = 0; d < 8; ++d) {
        put(84 + 4 * d, d < 2 ? 0u : 0xFFFFFFFFu);
        put(116 + 4 * d, d < 2 ? uint32_t(kSide) : 0xFFFFFFFFu);
    }
    return h;
}

// Counts as a spectrum might hold them: small, varied, all in range of every type.
std::vector<uint8_t> makeArray(int type) {
    const size_t size = size_t(vornTypeSize[type]);
    std::vector<uint8_t> a(kElems * size);
    for (size_t i = 0; i < kElems; ++i) {
        const uint32_t v = uint32_t((i * 2654435761u) >> 25); // 0..127
        if (type == VORN_TYPE_FLOAT) {
            const float f = float(v);
            std::memcpy(&a[i * 4], &f, 4);
        } else {
            std::memcpy(&a[i * size], &v, size); // little-endian host: low bytes first
        }
    }
    return a;
}

void BM_memcpy(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0));
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Whole-array read through the dispatcher: one contiguous window, factors 1.
void BM_read(benchmark::State& state) {
    const int arrayType = int(state.range(0)), destType = int(state.range(1));
    const bool swapped = state.range(2) != 0;
    const auto h = makeHeader(swapped);
    const auto a = makeArray(arrayType);
    std::vector<uint8_t> out(kElems * size_t(vornTypeSize[destType]));
    for (auto _ : state) {
        int32_t base[8] = {0, 0}, range[8] = {kSide, kSide}, factors[8] = {1, 1};
        uint32_t status = 0;
        benchmark::DoNotOptimize(vornGetWindow2(a.data(), out.data(), h.data(), arrayType, destType,
                                                base, range, factors, 0, int32_t(kElems), &status));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

// Whole-array write of host-order data.
void BM_write(benchmark::State& state) {
    const int srcType = int(state.range(0)), arrayType = int(state.range(1));
    const bool swapped = state.range(2) != 0;
    const auto h = makeHeader(swapped);
    const auto src = makeArray(srcType);
    std::vector<uint8_t> a(kElems * size_t(vornTypeSize[arrayType]));
    for (auto _ : state) {
        int32_t base[8] = {0, 0}, range[8] = {kSide, kSide};
        uint32_t status = 0;
        benchmark::DoNotOptimize(vornPutWindow(a.data(), src.data(), h.data(), arrayType,
                                               srcType | int32_t(VORN_HOST_ORDER), base, range, 0,
                                               int32_t(kElems), &status));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

// Block maximum of the whole int32 array by factors fx x fy, into int32.
void BM_compress(benchmark::State& state) {
    const int32_t fx = int32_t(state.range(0)), fy = int32_t(state.range(1));
    const auto h = makeHeader(false);
    const auto a = makeArray(VORN_TYPE_INT32);
    const int32_t count = (kSide / fx) * (kSide / fy);
    std::vector<uint8_t> out(size_t(count) * 4);
    for (auto _ : state) {
        int32_t base[8] = {0, 0}, range[8] = {kSide, kSide}, factors[8] = {fx, fy};
        uint32_t status = 0;
        benchmark::DoNotOptimize(vornGetWindow2(a.data(), out.data(), h.data(), VORN_TYPE_INT32,
                                                VORN_TYPE_INT32, base, range, factors, 0, count,
                                                &status));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

constexpr int64_t U8 = VORN_TYPE_UCHAR, U16 = VORN_TYPE_UINT16, I16 = VORN_TYPE_INT16,
                  U32 = VORN_TYPE_UINT32, I32 = VORN_TYPE_INT32, F32 = VORN_TYPE_FLOAT;

// Each run is repeated and its fastest repetition kept, on both sides of every ratio: on a
// shared machine the slow repetitions measure the neighbours, not the code.
constexpr int kRepetitions = 5;

double fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

void repeated(benchmark::internal::Benchmark* b) {
    b->Repetitions(kRepetitions)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_memcpy)
    ->Arg(int64_t(kElems))
    ->Arg(int64_t(kElems) * 2)
    ->Arg(int64_t(kElems) * 4)
    ->Apply(repeated);
BENCHMARK(BM_read)
    ->Args({I32, I32, 0})
    ->Args({I32, I32, 1})
    ->Args({U16, U16, 0})
    ->Args({I32, U16, 0})
    ->Args({U16, I32, 0})
    ->Args({I32, F32, 0})
    ->Args({F32, I32, 0})
    ->Args({F32, U32, 0})
    ->Args({F32, U8, 0})
    ->Args({U8, U32, 0})
    ->Args({I32, I16, 1})
    ->Apply(repeated);
BENCHMARK(BM_write)
    ->Args({I32, I32, 0})
    ->Args({I32, I32, 1})
    ->Args({I16, U32, 1})
    ->Args({F32, I32, 0})
    ->Apply(repeated);
BENCHMARK(BM_compress)->Args({2, 2})->Args({1, 16})->Args({16, 1})->Args({8, 8})->Apply(repeated);

struct Target {
    const char* name;
    double floor; // fraction of memcpy's speed on the same input bytes
};

// The operations under contract, each with the memcpy run of its input size.
const Target kTargets[] = {
    {"BM_read/5/5/0", 0.5},     {"BM_read/5/5/1", 0.5},      {"BM_read/2/2/0", 0.5},
    {"BM_write/5/5/0", 0.5},    {"BM_write/5/5/1", 0.5},     {"BM_read/5/2/0", 1.0 / 3},
    {"BM_read/2/5/0", 1.0 / 3}, {"BM_read/5/6/0", 1.0 / 3},  {"BM_read/6/5/0", 1.0 / 3},
    {"BM_read/6/4/0", 1.0 / 3}, {"BM_read/6/0/0", 1.0 / 3},  {"BM_read/0/4/0", 1.0 / 3},
    {"BM_read/5/3/1", 1.0 / 3}, {"BM_write/3/4/1", 1.0 / 3}, {"BM_write/6/5/0", 1.0 / 3},
    {"BM_compress/2/2", 0.7},   {"BM_compress/1/16", 0.3},   {"BM_compress/16/1", 0.3},
    {"BM_compress/8/8", 0.3},
};

class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> seconds; // per iteration, fastest repetition
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                seconds[r.run_name.function_name + "/" + r.run_name.args] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

// Bytes a transfer must move at least: the larger of what it reads and what it writes (a
// widening conversion writes more than it reads). The first two arguments of reads and
// writes are the input and output types; compression reads the whole int32 array.
size_t movedBytes(const std::string& name) {
    if (name.rfind("BM_compress", 0) == 0) return kElems * 4;
    const size_t slash = name.find('/');
    const int in = std::stoi(name.substr(slash + 1));
    const int out = std::stoi(name.substr(name.find('/', slash + 1) + 1));
    return kElems * size_t(std::max(vornTypeSize[in], vornTypeSize[out]));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nspeed as a fraction of memcpy of the bytes moved, the larger of input and "
                "output (floor in brackets)\n");
    int failures = 0;
    for (const Target& t : kTargets) {
        const auto op = reporter.seconds.find(t.name);
        const auto base = reporter.seconds.find("BM_memcpy/" + std::to_string(movedBytes(t.name)));
        if (op == reporter.seconds.end() || base == reporter.seconds.end()) continue;
        const double ratio = base->second / op->second;
        const bool ok = ratio >= t.floor;
        failures += !ok;
        std::printf("  %-20s %5.2fx  [>= %.2f] %s\n", t.name, ratio, t.floor, ok ? "ok" : "BELOW");
    }
    std::printf("  %d below the floor\n", failures);
    benchmark::Shutdown();
    return 0;
}
