// The section checksum against the cheapest full pass over memory there is: memchr
// for a byte that is not there. Both walk the same 64 MiB, far beyond the caches.
#include "package/package_format.h"
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kBufferSize = size_t{64} << 20;

// Random bytes 1..255: memchr for 0 must read to the end.
const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> b(kBufferSize);
        std::mt19937 rng(42);
        for (uint8_t& byte : b)
            byte = static_cast<uint8_t>(1 + rng() % 255);
        return b;
    }();
    return buffer;
}

void BM_ByteSum(benchmark::State& state) {
    const std::vector<uint8_t>& b = Buffer();
    for (auto _ : state) {
        uint32_t sum = ByteSum(b.data(), b.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(b.size()));
}

void BM_Memchr(benchmark::State& state) {
    const std::vector<uint8_t>& b = Buffer();
    for (auto _ : state) {
        const void* found = std::memchr(b.data(), 0, b.size());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(b.size()));
}

BENCHMARK(BM_ByteSum)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond)->Repetitions(5);

const bool kRatio = qvbench::RegisterRatio(
    {"ByteSum / memchr, bytes per second (64 MiB)", "BM_ByteSum", "BM_Memchr", 0.8, true});

} // namespace
