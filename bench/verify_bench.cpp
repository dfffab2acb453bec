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

// 64 zero-delay channels whose package is already in their flash: what a deployment
// engine meets when it runs the upgrade a second time. Three cases: staged in the
// factory region or in the upgrade region while the cards still run what they booted,
// and current (the cards run the package). Each is set beside a verify that reads the
// same regions; these figures are the median of 9 interleaved runs.
constexpr int kStagedChannels = 64;
constexpr uint32_t kStagedSection = 1u << 20;
constexpr int kRuns = 9;

enum class Placement { StagedFactory, StagedUpgrade, Current };

fs::path PrepareStaged(Placement placement, bool timing, uint32_t section) {
    fs::path dir = fs::temp_directory_path() / "qvbench-staged";
    fs::remove_all(dir);
    fs::create_directories(dir / "packages");
    const bool upgrade = placement == Placement::StagedUpgrade;
    std::vector<uint8_t> bytes = WriteBenchPackage(dir / "packages" / "p.qvf", {section, upgrade});
    LoadBenchCards(dir, kStagedChannels, 0x200000, timing,
                   placement == Placement::Current ? "1.6" : "1.5");
    const auto body = bytes.begin() + HeaderSizeFor(1);
    for (int c = 0; c < kStagedChannels; ++c) {
        sim::PokeFlash(c, kBenchFlashBase + (upgrade ? 4096 : 0),
                       std::vector<uint8_t>(bytes.begin(), body));
        sim::PokeFlash(c, kBenchSectionAddress, std::vector<uint8_t>(body, bytes.end()));
    }
    return dir;
}

// One command over the prepared channels, `status` its only good end.
void RunOverStaged(benchmark::State& state, Placement placement, std::vector<std::u16string> args,
                   int status, bool timing = false, uint32_t section = kStagedSection) {
    fs::path dir = PrepareStaged(placement, timing, section);
    args.insert(args.end(), {u"--packages", (dir / "packages").u16string()});
    for (auto _ : state) {
        std::istringstream in;
        std::ostringstream out, err;
        qvflash::Console console{in, out, err, false};
        if (qvflash::Run(args, console) != status)
            state.SkipWithError((out.str() + err.str()).c_str());
    }
    for (const std::string& line : sim::Journal())
        if (line.find(" op=erase ") != std::string::npos ||
            line.find(" op=write ") != std::string::npos) {
            state.SkipWithError("a staged or current channel was erased or written");
            break;
        }
    state.SetBytesProcessed(state.iterations() * int64_t{kStagedChannels} * section);
    sim::Reset();
    fs::remove_all(dir);
}

void Upgrade(benchmark::State& state, Placement placement, int status) {
    fs::path log = fs::temp_directory_path() / "qvbench-staged.log";
    RunOverStaged(state, placement,
                  {u"upgrade", u"--yes", u"--no-reload", u"--log", log.u16string()}, status);
    fs::remove(log);
}

void BM_QvflashUpgradeStaged64(benchmark::State& state) {
    Upgrade(state, Placement::StagedFactory, qvflash::EXIT_RESTART);
}
void BM_QvflashVerifyStaged64(benchmark::State& state) {
    RunOverStaged(state, Placement::StagedFactory, {u"verify"}, qvflash::EXIT_OK);
}
// The upgrade region holds a package whose region code the channel's running image does
// not share: the upgrade region is read first all the same.
void BM_QvflashUpgradeStagedUpgrade64(benchmark::State& state) {
    Upgrade(state, Placement::StagedUpgrade, qvflash::EXIT_RESTART);
}
void BM_QvflashVerifyUpgradeRegion64(benchmark::State& state) {
    RunOverStaged(state, Placement::StagedUpgrade, {u"verify", u"--region", u"upgrade"},
                  qvflash::EXIT_OK);
}
void BM_QvflashUpgradeCurrent64(benchmark::State& state) {
    Upgrade(state, Placement::Current, qvflash::EXIT_OK);
}
void BM_QvflashVerifyCurrent64(benchmark::State& state) {
    RunOverStaged(state, Placement::Current, {u"verify"}, qvflash::EXIT_OK);
}

void Repeated(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(kRuns);
}

BENCHMARK(BM_QvflashUpgradeStaged64)->Apply(Repeated);
BENCHMARK(BM_QvflashVerifyStaged64)->Apply(Repeated);
BENCHMARK(BM_QvflashUpgradeStagedUpgrade64)->Apply(Repeated);
BENCHMARK(BM_QvflashVerifyUpgradeRegion64)->Apply(Repeated);
BENCHMARK(BM_QvflashUpgradeCurrent64)->Apply(Repeated);
BENCHMARK(BM_QvflashVerifyCurrent64)->Apply(Repeated);

// check, which a detection rule runs on a schedule and often under a time limit, over 64
// timed channels whose factory region holds their package; against it, what the timing
// model charges one channel for reading its region back. The goal is set for a 256 KiB
// region; a 1 MiB one shows the same fixed costs against a longer read.
constexpr uint32_t kTimedStagedSection = 256u << 10;

void CheckStaged64Timed(benchmark::State& state, uint32_t section) {
    RunOverStaged(state, Placement::StagedFactory, {u"check"}, qvflash::EXIT_RESTART, true,
                  section);
}

// Counted as the same bytes as the check, so that the ratio of the rates is that of the
// times.
void TimingModelReadStagedRegion(benchmark::State& state, uint32_t section) {
    for (auto _ : state)
        state.SetIterationTime(sim::TimedReadSeconds(section + HeaderSizeFor(1)));
    state.SetBytesProcessed(state.iterations() * int64_t{kStagedChannels} * section);
}

void BM_QvflashCheckStaged64Timed(benchmark::State& state) {
    CheckStaged64Timed(state, kTimedStagedSection);
}
void BM_TimingModelReadStagedRegion(benchmark::State& state) {
    TimingModelReadStagedRegion(state, kTimedStagedSection);
}
void BM_QvflashCheckStaged64Timed1MiB(benchmark::State& state) {
    CheckStaged64Timed(state, kStagedSection);
}
void BM_TimingModelReadStagedRegion1MiB(benchmark::State& state) {
    TimingModelReadStagedRegion(state, kStagedSection);
}

void Modelled(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(kRuns);
}

BENCHMARK(BM_QvflashCheckStaged64Timed)->Apply(Repeated);
BENCHMARK(BM_TimingModelReadStagedRegion)->Apply(Modelled);
BENCHMARK(BM_QvflashCheckStaged64Timed1MiB)->Apply(Repeated);
BENCHMARK(BM_TimingModelReadStagedRegion1MiB)->Apply(Modelled);

const bool kRatios =
    qvbench::RegisterRatio({"qvflash verify / the timing model's read time (16 MiB, timed card)",
                            "BM_TimingModelRead16MiB", "BM_QvflashVerify16MiB", 1.05, false}) &&
    qvbench::RegisterRatio({"a second qvflash upgrade / verify (64 channels staged in the factory "
                            "region)",
                            "BM_QvflashVerifyStaged64", "BM_QvflashUpgradeStaged64", 1.10,
                            false}) &&
    qvbench::RegisterRatio({"a second qvflash upgrade / verify (64 channels staged in the upgrade "
                            "region)",
                            "BM_QvflashVerifyUpgradeRegion64", "BM_QvflashUpgradeStagedUpgrade64",
                            1.10, false}) &&
    qvbench::RegisterRatio({"a second qvflash upgrade / verify (64 current channels)",
                            "BM_QvflashVerifyCurrent64", "BM_QvflashUpgradeCurrent64", 1.10,
                            false}) &&
    qvbench::RegisterRatio({"qvflash check over 64 timed staged channels / one channel's region "
                            "read (256 KiB)",
                            "BM_TimingModelReadStagedRegion", "BM_QvflashCheckStaged64Timed", 1.20,
                            false}) &&
    qvbench::RegisterRatio({"qvflash check over 64 timed staged channels / one channel's region "
                            "read (1 MiB)",
                            "BM_TimingModelReadStagedRegion1MiB",
                            "BM_QvflashCheckStaged64Timed1MiB", 0, false});

} // namespace
