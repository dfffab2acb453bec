// A whole upgrade run of 64 channels, as the dialog starts it (one worker thread per
// channel), over emulated cards with the flash timing model on: its wall time against
// one channel's, and its peak resident memory against the budget of the catalogue's
// bytes plus 256 KiB per channel plus 16 MiB.
#include "bench_cards.h"
#include "device/device_table.h"
#include "figure.h"
#include "flash/upgrade_thread.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "sim/sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// The process's peak resident size in KiB since the last reset.
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs the upgrade task on every channel at once and waits; returns seconds.
double Run(int count) {
    auto workers = std::make_unique<CUpgradeThread[]>(static_cast<size_t>(count));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        workers[i].m_nChannel = i;
        workers[i].m_bForce = 1;
        workers[i].m_hThread =
            os::CreateThread(nullptr, 0, UpgradeThreadProc, &workers[i], 0, nullptr);
    }
    for (int i = 0; i < count; ++i) {
        os::WaitForSingleObject(workers[i].m_hThread, os::INFINITE);
        os::CloseHandle(workers[i].m_hThread);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < count; ++i)
        if (workers[i].m_nStatus != STATUS_VERIFIED) {
            std::fprintf(stderr, "channel %d ended with status %d\n", i, int(workers[i].m_nStatus));
            std::exit(1);
        }
    return seconds;
}

} // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / "qvbench-run";
    fs::remove_all(dir);
    fs::create_directories(dir / "program");

    WriteBenchPackage(dir / "program" / "run.qvf");
    os::host::SetModulePath(os::host::FromHostPath((dir / "program" / "VEVuzudad").string()));
    theSettings.LoadPackages();
    size_t catalogueBytes = 0;
    for (const PackageRecord& p : theSettings.m_vecPackages)
        for (uint32_t i = 0; i < p.Header.SectionCount; ++i)
            catalogueBytes += p.Sections[i].Size;

    LoadBenchCards(dir, 1, 0x400000, true);
    theDevices.Scan(nullptr);
    double one = Run(1);

    // The emulated cards' flash is the platform's, not the program's: the peak is
    // taken above what the process holds with the cards loaded and scanned.
    LoadBenchCards(dir, 64, 0x400000, true);
    theDevices.Scan(nullptr);
    ResetPeak();
    long before = PeakKiB();
    double many = Run(64);
    long peak = PeakKiB();

    std::printf("wall time: 1 channel %.3f s, 64 channels at once %.3f s\n", one, many);
    long program = static_cast<long>(catalogueBytes / 1024) + (peak - before);
    long budget = static_cast<long>(catalogueBytes / 1024) + 64 * 256 + 16 * 1024;
    std::printf("peak memory of a 64-channel run: catalogue %zu KiB + %ld KiB during the run = "
                "%ld KiB (budget: catalogue + 64 x 256 KiB + 16 MiB = %ld KiB)\n",
                catalogueBytes / 1024, peak - before, program, budget);
    std::printf("peak resident size of the whole process: %ld KiB\n", peak);
    qvbench::PrintFigure("64 channels at once / 1 channel alone (timed cards)", many / one, 1.2);
    qvbench::PrintFigure("peak memory of a 64-channel run / its budget",
                         static_cast<double>(program) / static_cast<double>(budget), 1.0);

    theDevices.Empty();
    theSettings.ClearPackages();
    sim::Reset();
    fs::remove_all(dir);
    return 0;
}
