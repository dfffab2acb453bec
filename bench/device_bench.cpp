// The device layer's own cost over zero-delay emulated cards: a scan against the bare
// requests it makes, and programming a 16 MiB region against the memory work that the
// emulated card itself does for the same requests (erase fill, programming of every
// written byte, copy of every read byte) with the engine's comparison of every read
// byte. Rates are channels or bytes per second.
#include "bench_cards.h"
#include "device/device_table.h"
#include "flash/flash_engine.h"
#include "ratio_report.h"
#include "sim/sim.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kChannels = 64;
constexpr uint32_t kBase = kBenchFlashBase;
constexpr uint32_t kRegion = 16u << 20;

fs::path Scratch() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "qvbench-device";
        fs::create_directories(p);
        return p;
    }();
    return path;
}

void BM_Scan(benchmark::State& state) {
    LoadBenchCards(Scratch(), kChannels, 0x10000, false);
    for (auto _ : state)
        theDevices.Scan(nullptr);
    state.SetBytesProcessed(state.iterations() * kChannels);
    // How many requests one probe makes, the open included: from the journal of one
    // more scan.
    sim::ClearJournal();
    theDevices.Scan(nullptr);
    state.counters["requests_per_channel"] = static_cast<double>(sim::Journal().size()) / kChannels;
    theDevices.Empty();
    sim::Reset();
}

// The same requests as a probe of a blank card, sent directly: no event, no wait.
void BM_BareScanRequests(benchmark::State& state) {
    LoadBenchCards(Scratch(), kChannels, 0x10000, false);
    std::vector<std::u16string> paths;
    for (int i = 0; i < kChannels; ++i)
        paths.push_back(sim::DevicePath(i));
    auto send = [](os::HANDLE h, KSPROPERTY_QVCAP_FLASH_S request, uint32_t size, void* value,
                   uint32_t length) {
        os::OVERLAPPED ov{};
        os::DWORD bytes = 0;
        os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &request, size, value, length, &bytes, &ov);
    };
    for (auto _ : state) {
        for (const std::u16string& path : paths) {
            os::HANDLE h =
                os::CreateFileW(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                                os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED, nullptr);
            uint8_t value[260];
            auto prop = [](uint32_t id, uint32_t flags, uint32_t address = 0) {
                return KSPROPERTY_QVCAP_FLASH_S{{KSPROPSETID_QVCAP, id, flags}, address};
            };
            send(h, prop(0, KSPROPERTY_TYPE_SETSUPPORT), 24, nullptr, 0);
            send(h, prop(KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET), 24, value, 224);
            send(h, prop(KSPROPERTY_QVCAP_FLASH_INFO, KSPROPERTY_TYPE_GET), 24, value, 16);
            send(h, prop(KSPROPERTY_QVCAP_INSTANCE_ID, KSPROPERTY_TYPE_GET), 24, value, 260);
            send(h, prop(KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET, kBase + 4096), 28, value,
                 157);
            send(h, prop(KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET, kBase), 28, value, 157);
            os::CloseHandle(h);
        }
    }
    state.SetBytesProcessed(state.iterations() * kChannels);
    sim::Reset();
}

BENCHMARK(BM_Scan)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_BareScanRequests)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// A package whose upgrade region is one 16 MiB section, read as the catalogue keeps it.
struct BigPackage {
    BigPackage() {
        fs::path file = Scratch() / "big.qvf";
        WriteBenchPackage(file, {kRegion, true});
        ReadPackage(file.u16string().c_str(), &record);
    }
    ~BigPackage() { FreeBodies(&record); }
    PackageRecord record{};
};

void BM_ProgramFlash16MiB(benchmark::State& state) {
    static BigPackage package;
    LoadBenchCards(Scratch(), 1, kRegion + 0x20000, false);
    theDevices.Scan(nullptr);
    std::atomic<int32_t> status{0}, percent{0}, attempt{0};
    for (auto _ : state) {
        if (ProgramFlash(0, package.record, FlashProgress{status, percent, attempt}, 0) != 1)
            state.SkipWithError("the run did not verify");
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kRegion});
    theDevices.Empty();
    sim::Reset();
}

void BM_BareMemoryWork16MiB(benchmark::State& state) {
    std::vector<uint8_t> flash(kRegion), body(kRegion, 0x5A);
    for (auto _ : state) {
        std::memset(flash.data(), 0xFF, flash.size());       // the erase
        std::memcpy(flash.data(), body.data(), body.size()); // every written byte
        // every read byte, compared whole: the buffers are equal
        benchmark::DoNotOptimize(std::memcmp(flash.data(), body.data(), body.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kRegion});
}

// What the emulated card itself must do for the same run, in the same 64 KiB
// chunks: erase fill, programming (which reads the old cells to clear bits), the
// copy of each read into the caller's buffer, and the caller's comparison.
void BM_CardMemoryWork16MiB(benchmark::State& state) {
    constexpr size_t kChunk = 65536;
    std::vector<uint8_t> flash(kRegion), body(kRegion, 0x5A), read(kChunk);
    for (auto _ : state) {
        for (size_t at = 0; at < kRegion; at += kChunk)
            std::memset(flash.data() + at, 0xFF, kChunk);
        for (size_t at = 0; at < kRegion; at += 8) {
            uint64_t cell, bits;
            std::memcpy(&cell, flash.data() + at, 8);
            std::memcpy(&bits, body.data() + at, 8);
            cell &= bits;
            std::memcpy(flash.data() + at, &cell, 8);
        }
        for (size_t at = 0; at < kRegion; at += kChunk) {
            std::memcpy(read.data(), flash.data() + at, kChunk);
            benchmark::DoNotOptimize(std::memcmp(read.data(), body.data() + at, kChunk));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kRegion});
}

BENCHMARK(BM_ProgramFlash16MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_BareMemoryWork16MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_CardMemoryWork16MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

// The card's own memory work is the floor of a run over the emulated card: the goal is
// set against it. The bare work (a plain copy in place of programming, no copy of the
// reads) is lower than what the card itself must do, so it is shown for reference.
const bool kRatios =
    qvbench::RegisterRatio(
        {"scan / its bare requests (64 channels)", "BM_BareScanRequests", "BM_Scan", 0, false}) &&
    qvbench::RegisterRatio({"engine / the card's own memory work (16 MiB, zero-delay card)",
                            "BM_CardMemoryWork16MiB", "BM_ProgramFlash16MiB", 1.2, false}) &&
    qvbench::RegisterRatio({"engine / bare memory work (16 MiB, zero-delay card)",
                            "BM_BareMemoryWork16MiB", "BM_ProgramFlash16MiB", 0, false});

} // namespace
