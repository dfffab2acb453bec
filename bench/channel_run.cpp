// One channel's upgrade over an emulated card with the flash timing model on: the
// engine's wall time against the time the timing model itself charged for the same
// requests (the flash chip's own erase, program and read time, sim::ChargedSeconds).
// A timing program of its own: each measurement is one run of about 3 s; the median of
// three is taken, so that a neighbour's burst on a shared machine spoils none.
#include "bench_cards.h"
#include "device/device_table.h"
#include "figure.h"
#include "flash/flash_engine.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "sim/sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

int main() {
    constexpr int kRuns = 3;
    fs::path dir = fs::temp_directory_path() / "qvbench-channel";
    fs::remove_all(dir);
    fs::create_directories(dir / "program");
    WriteBenchPackage(dir / "program" / "run.qvf");
    os::host::SetModulePath(os::host::FromHostPath((dir / "program" / "VEVuzudad").string()));
    theSettings.LoadPackages();
    LoadBenchCards(dir, 1, 0x400000, true);
    theDevices.Scan(nullptr);
    const PackageRecord* package = theSettings.FindPackage(kBenchProductId, 0, 'A');
    if (package == nullptr || theDevices.m_Devices.size() != 1) {
        std::fprintf(stderr, "the bench package or card is missing\n");
        return 1;
    }

    double walls[kRuns], charged = 0;
    for (double& wall : walls) {
        std::atomic<int32_t> status{0}, percent{0}, attempt{0};
        double before = sim::ChargedSeconds(0);
        auto start = std::chrono::steady_clock::now();
        // The factory region: the package's region code is 1.
        int verified = ProgramFlash(0, *package, FlashProgress{status, percent, attempt}, 1);
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        charged = sim::ChargedSeconds(0) - before;
        if (verified != 1 || attempt != 0) {
            std::fprintf(stderr, "the run ended with status %d, attempt %d\n", int(status),
                         int(attempt));
            return 1;
        }
    }
    std::sort(walls, walls + kRuns);
    double wall = walls[kRuns / 2];
    std::printf("one channel's upgrade (1 MiB section): wall time %.4f s (median of %d), timing "
                "model's charge %.4f s\n",
                wall, kRuns, charged);
    qvbench::PrintFigure("one channel's upgrade / the timing model's charged time (timed card)",
                         wall / charged, 1.01);

    theDevices.Empty();
    theSettings.ClearPackages();
    sim::Reset();
    fs::remove_all(dir);
    return 0;
}
