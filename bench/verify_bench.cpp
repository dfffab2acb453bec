// qvflash verify over a 16 MiB region of an emulated card with the flash timing model
// on, whole: catalogue, scan, the region's reads and comparisons. Against it, the time
// the timing model itself charges for reading those bytes. Rates are bytes per second.
#include "bench_cards.h"
#include "package/package_format.h"
#include "ratio_report.h"
#include "sim/sim.h"
#include "tools/qvflash.h"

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

const bool kRatios =
    qvbench::RegisterRatio({"qvflash verify / the timing model's read time (16 MiB, timed card)",
                            "BM_TimingModelRead16MiB", "BM_QvflashVerify16MiB", 1.05, false});

} // namespace
