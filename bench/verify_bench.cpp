// qvflash verify over a 16 MiB region of an emulated card with the flash timing model
// on, whole: catalogue, scan, the region's reads and comparisons. Against it, the time
// the timing model itself charges for reading those bytes. Rates are bytes per second.
#include "bench_cards.h"
#include "package/package_format.h"
#include "ratio_report.h"
#include "sim/sim.h"
#include "tools/qvflash/qvflash.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRegion = 16u << 20;

// A 16 MiB upgrade-region package, beside a card whose upgrade region holds it and
// runs from it.
fs::path Prepare() {
    fs::path dir = fs::temp_directory_path() / "qvbench-verify";
    fs::remove_all(dir);
    fs::create_directories(dir / "packages");
    std::vector<uint8_t> bytes = WriteBenchPackage(dir / "packages" / "big.qvf", {kRegion, true});
    LoadBenchCards(dir, 1, kRegion + 0x20000, true);
    // The file begins with the header and its section table, the region's header copy,
    // and its body follows.
    const auto body = bytes.begin() + HeaderSizeFor(1);
    sim::PokeFlash(0, kBenchFlashBase + 4096, std::vector<uint8_t>(bytes.begin(), body));
    sim::PokeFlash(0, kBenchSectionAddress, std::vector<uint8_t>(body, bytes.end()));
    sim::Reboot(0);
    return dir;
}

void BM_QvflashVerify16MiB(benchmark::State& state) {
    fs::path dir = Prepare();
    std::vector<std::u16string> args = {u"verify", u"--packages", (dir / "packages").u16string()};
    for (auto _ : state) {
        std::istringstream in;
        std::ostringstream out, err;
        qvflash::Console console{in, out, err, false};
        if (qvflash::Run(args, console) != qvflash::EXIT_OK)
            state.SkipWithError("the region did not verify");
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kRegion});
    sim::Reset();
    fs::remove_all(dir);
}

// The timing model's own time for reading the region, as a benchmark entry so that
// the ratio report sets it beside the measure.
void BM_TimingModelRead16MiB(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(sim::TimedReadSeconds(kRegion));
    state.SetBytesProcessed(state.iterations() * int64_t{kRegion});
}

BENCHMARK(BM_QvflashVerify16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_TimingModelRead16MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// 64 zero-delay channels whose factory region already holds their package, while they
// still run what they booted: what a deployment engine meets when it runs the upgrade a
// second time before the power cycle.
constexpr int kStagedChannels = 64;
constexpr uint32_t kStagedSection = 1u << 20;

fs::path PrepareStaged(bool timing, uint32_t section) {
    fs::path dir = fs::temp_directory_path() / "qvbench-staged";
    fs::remove_all(dir);
    fs::create_directories(dir / "packages");
    std::vector<uint8_t> bytes = WriteBenchPackage(dir / "packages" / "p.qvf", {section, false});
    LoadBenchCards(dir, kStagedChannels, 0x200000, timing);
    const auto body = bytes.begin() + HeaderSizeFor(1);
    for (int c = 0; c < kStagedChannels; ++c) {
        sim::PokeFlash(c, kBenchFlashBase, std::vector<uint8_t>(bytes.begin(), body));
        sim::PokeFlash(c, kBenchSectionAddress, std::vector<uint8_t>(body, bytes.end()));
    }
    return dir;
}

// One command over the staged channels, `status` its only good end.
void RunOverStaged(benchmark::State& state, std::vector<std::u16string> args, int status,
                   bool timing = false, uint32_t section = kStagedSection) {
    fs::path dir = PrepareStaged(timing, section);
    args.insert(args.end(), {u"--packages", (dir / "packages").u16string()});
    for (auto _ : state) {
        std::istringstream in;
        std::ostringstream out, err;
        qvflash::Console console{in, out, err, false};
        if (qvflash::Run(args, console) != status)
            state.SkipWithError(err.str().c_str());
    }
    for (const std::string& line : sim::Journal())
        if (line.find(" op=erase ") != std::string::npos ||
            line.find(" op=write ") != std::string::npos) {
            state.SkipWithError("a staged channel was erased or written");
            break;
        }
    state.SetBytesProcessed(state.iterations() * int64_t{kStagedChannels} * section);
    sim::Reset();
    fs::remove_all(dir);
}

void BM_QvflashUpgradeStaged64(benchmark::State& state) {
    fs::path log = fs::temp_directory_path() / "qvbench-staged.log";
    RunOverStaged(state, {u"upgrade", u"--yes", u"--no-reload", u"--log", log.u16string()},
                  qvflash::EXIT_RESTART);
    fs::remove(log);
}

void BM_QvflashVerifyStaged64(benchmark::State& state) {
    RunOverStaged(state, {u"verify"}, qvflash::EXIT_OK);
}

BENCHMARK(BM_QvflashUpgradeStaged64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QvflashVerifyStaged64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// check, which a detection rule runs on a schedule and often under a time limit, over 64
// timed channels whose factory region holds their package; against it, what the timing
// model charges one channel for reading its region back.
constexpr uint32_t kTimedStagedSection = 256u << 10;

void BM_QvflashCheckStaged64Timed(benchmark::State& state) {
    RunOverStaged(state, {u"check"}, qvflash::EXIT_RESTART, true, kTimedStagedSection);
}

// Counted as the same bytes as the check, so that the ratio of the rates is that of the
// times.
void BM_TimingModelReadStagedRegion(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(sim::TimedReadSeconds(kTimedStagedSection + HeaderSizeFor(1)));
    state.SetBytesProcessed(state.iterations() * int64_t{kStagedChannels} * kTimedStagedSection);
}

BENCHMARK(BM_QvflashCheckStaged64Timed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TimingModelReadStagedRegion)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

const bool kRatios =
    qvbench::RegisterRatio({"qvflash verify / the timing model's read time (16 MiB, timed card)",
                            "BM_TimingModelRead16MiB", "BM_QvflashVerify16MiB", 1.05, false}) &&
    qvbench::RegisterRatio({"a second qvflash upgrade over staged firmware / verify (64 channels)",
                            "BM_QvflashVerifyStaged64", "BM_QvflashUpgradeStaged64", 1.10,
                            false}) &&
    qvbench::RegisterRatio({"qvflash check over 64 timed staged channels / one channel's region "
                            "read",
                            "BM_TimingModelReadStagedRegion", "BM_QvflashCheckStaged64Timed", 1.20,
                            false});

} // namespace
