// Window transfers, conversions and block-maximum compression, each paired with an anchor
// on the same bytes: memcpy of the bytes a transfer moves (the larger of its input and
// output), and for a compression, which reads the whole array but writes a fraction of it,
// one read-only pass over its input. Every round times the anchor and the operation back to
// back, in alternating order, in CPU time of this thread, so both sides of a ratio see the
// same machine; the figure is the median of the rounds' ratios, with their quartiles as the
// spread. It prints, per operation, its speed as a fraction of its anchor's (1.00 = as fast)
// and the floor it must reach.
#include "window/vornwindow.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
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

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double timed(const std::function<void()>& f) {
    const double t0 = cpuSeconds();
    f();
    return cpuSeconds() - t0;
}

// Whole-array read through the dispatcher: one contiguous window, factors 1.
struct Read {
    int arrayType, destType;
    bool swapped;
};
// Whole-array write of host-order data.
struct Write {
    int srcType, arrayType;
    bool swapped;
};
// Block maximum of the whole int32 array by factors fx x fy, into int32.
struct Compress {
    int32_t fx, fy;
};

struct Case {
    std::string name;
    double floor; // fraction of the anchor's speed
    std::function<void()> op, anchor;
};

std::vector<uint8_t> copySource, copyTarget;

// memcpy of n bytes between two buffers of the largest size, touched once beforehand.
std::function<void()> memcpyOf(size_t n) {
    return [n] {
        std::memcpy(copyTarget.data(), copySource.data(), n);
        benchmark::DoNotOptimize(copyTarget.data());
        benchmark::ClobberMemory();
    };
}

// One read of every byte of a, 64 bits at a time, folded so the compiler cannot drop it.
std::function<void()> readPass(const std::vector<uint8_t>& a) {
    return [&a] {
        uint64_t acc = 0;
        const uint8_t* p = a.data();
        for (size_t i = 0; i + 8 <= a.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            acc |= w;
        }
        benchmark::DoNotOptimize(acc);
    };
}

std::string argsName(const char* op, std::initializer_list<int> args) {
    std::string n = op;
    for (int a : args)
        n += "/" + std::to_string(a);
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
    constexpr int U8 = VORN_TYPE_UCHAR, U16 = VORN_TYPE_UINT16, I16 = VORN_TYPE_INT16,
                  U32 = VORN_TYPE_UINT32, I32 = VORN_TYPE_INT32, F32 = VORN_TYPE_FLOAT;
    const double third = 1.0 / 3;
    const Read reads[] = {{I32, I32, false}, {I32, I32, true},  {U16, U16, false},
                          {I32, U16, false}, {U16, I32, false}, {I32, F32, false},
                          {F32, I32, false}, {F32, U32, false}, {F32, U8, false},
                          {U8, U32, false},  {I32, I16, true}};
    const double readFloors[] = {0.5,   0.5,   0.5,   third, third, third,
                                 third, third, third, third, third};
    const Write writes[] = {
        {I32, I32, false}, {I32, I32, true}, {I16, U32, true}, {F32, I32, false}};
    const double writeFloors[] = {0.5, 0.5, third, third};
    const Compress compressions[] = {{2, 2}, {1, 16}, {16, 1}, {8, 8}};
    const double compressFloors[] = {0.7, 0.3, 0.3, 0.3};

    copySource.assign(kElems * 4, 1);
    copyTarget.assign(kElems * 4, 0);
    const std::vector<uint8_t> native = makeHeader(false), swapped = makeHeader(true);
    std::vector<std::vector<uint8_t>> arrays(VORN_NTYPES);
    for (int t : {U8, U16, I16, U32, I32, F32})
        arrays[size_t(t)] = makeArray(t);
    std::vector<uint8_t> out(kElems * 4);

    std::vector<Case> cases;
    for (size_t i = 0; i < sizeof reads / sizeof *reads; ++i) {
        const Read r = reads[i];
        const size_t moved =
            kElems * size_t(std::max(vornTypeSize[r.arrayType], vornTypeSize[r.destType]));
        const uint8_t* h = (r.swapped ? swapped : native).data();
        const uint8_t* a = arrays[size_t(r.arrayType)].data();
        cases.push_back(
            {argsName("read", {r.arrayType, r.destType, r.swapped}), readFloors[i],
             [r, h, a, &out] {
                 int32_t base[8] = {0, 0}, range[8] = {kSide, kSide}, factors[8] = {1, 1};
                 uint32_t status = 0;
                 benchmark::DoNotOptimize(vornGetWindow2(a, out.data(), h, r.arrayType, r.destType,
                                                         base, range, factors, 0, int32_t(kElems),
                                                         &status));
                 benchmark::ClobberMemory();
             },
             memcpyOf(moved)});
    }
    std::vector<uint8_t> target(kElems * 4);
    for (size_t i = 0; i < sizeof writes / sizeof *writes; ++i) {
        const Write w = writes[i];
        const size_t moved =
            kElems * size_t(std::max(vornTypeSize[w.srcType], vornTypeSize[w.arrayType]));
        const uint8_t* h = (w.swapped ? swapped : native).data();
        const uint8_t* src = arrays[size_t(w.srcType)].data();
        cases.push_back({argsName("write", {w.srcType, w.arrayType, w.swapped}), writeFloors[i],
                         [w, h, src, &target] {
                             int32_t base[8] = {0, 0}, range[8] = {kSide, kSide};
                             uint32_t status = 0;
                             benchmark::DoNotOptimize(
                                 vornPutWindow(target.data(), src, h, w.arrayType,
                                               w.srcType | int32_t(VORN_HOST_ORDER), base, range, 0,
                                               int32_t(kElems), &status));
                             benchmark::ClobberMemory();
                         },
                         memcpyOf(moved)});
    }
    for (size_t i = 0; i < sizeof compressions / sizeof *compressions; ++i) {
        const Compress c = compressions[i];
        const uint8_t* a = arrays[I32].data();
        cases.push_back(
            {argsName("compress", {c.fx, c.fy}), compressFloors[i],
             [c, a, &native, &out] {
                 int32_t base[8] = {0, 0}, range[8] = {kSide, kSide}, factors[8] = {c.fx, c.fy};
                 const int32_t count = (kSide / c.fx) * (kSide / c.fy);
                 uint32_t status = 0;
                 benchmark::DoNotOptimize(vornGetWindow2(a, out.data(), native.data(),
                                                         VORN_TYPE_INT32, VORN_TYPE_INT32, base,
                                                         range, factors, 0, count, &status));
                 benchmark::ClobberMemory();
             },
             readPass(arrays[I32])});
    }

    std::printf("speed as a fraction of the anchor's on the same bytes: memcpy of the bytes moved "
                "for transfers, one read pass of the input for compressions\n"
                "median of %d paired rounds in CPU time, quartiles in brackets, then the floor\n",
                rounds);
    int failures = 0;
    for (const Case& c : cases) {
        c.op(); // first touch of the output pages belongs to neither side
        c.anchor();
        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r) {
            double op, anchor;
            if (r % 2 == 0) {
                anchor = timed(c.anchor);
                op = timed(c.op);
            } else {
                op = timed(c.op);
                anchor = timed(c.anchor);
            }
            ratios.push_back(anchor / op);
        }
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios[ratios.size() / 2];
        const bool ok = median >= c.floor;
        failures += !ok;
        std::printf("  %-18s %5.2f  [%4.2f-%4.2f]  >= %.2f %s\n", c.name.c_str(), median,
                    ratios[ratios.size() / 4], ratios[(3 * ratios.size()) / 4], c.floor,
                    ok ? "ok" : "BELOW");
    }
    std::printf("  %d below the floor\n", failures);
    return 0;
}
