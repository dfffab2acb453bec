// A whole upgrade phase of eight channels through the main dialog's run controller, as
// the program drives it (click, confirmation, a tick every 500 ms), over emulated
// cards with the flash timing model on: its wall time from the click to the tick that
// ends the phase, against the slowest channel's own programming time, with the same
// channels programmed one after another printed beside it.
#include "app/vevuzudad_dlg.h"
#include "bench_cards.h"
#include "device/device_table.h"
#include "figure.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "ui/headless.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChannels = 8;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One channel programmed by its worker alone; returns seconds.
double ProgramAlone(int channel) {
    CUpgradeThread worker;
    worker.m_nChannel = channel;
    worker.m_bForce = 1;
    auto start = Clock::now();
    worker.m_hThread = os::CreateThread(nullptr, 0, UpgradeThreadProc, &worker, 0, nullptr);
    os::WaitForSingleObject(worker.m_hThread, os::INFINITE);
    os::CloseHandle(worker.m_hThread);
    worker.m_hThread = nullptr;
    double seconds = Since(start);
    if (worker.m_nStatus != STATUS_VERIFIED) {
        std::fprintf(stderr, "channel %d ended with status %d\n", channel, int(worker.m_nStatus));
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / "qvbench-controller";
    fs::remove_all(dir);
    fs::create_directories(dir / "program");

    WriteBenchPackage(dir / "program" / "run.qvf");
    os::host::SetModulePath(os::host::FromHostPath((dir / "program" / "VEVuzudad.exe").string()));
    LoadBenchCards(dir, kChannels, 0x200000, true);

    // Each channel on its own, one after another.
    theSettings.LoadPackages();
    theDevices.Scan(nullptr);
    double slowest = 0, sequential = 0;
    for (int k = 0; k < kChannels; ++k) {
        double t = ProgramAlone(k);
        slowest = std::max(slowest, t);
        sequential += t;
    }
    theDevices.Empty();
    theSettings.ClearPackages();

    // All of them through the dialog: the click, then a tick every 500 ms until the tick
    // that finds no worker running.
    double run = 0;
    ui::headless::SetModalDriver(102, [&](ui::CDialogEx& d) {
        auto& dlg = static_cast<CVEVuzudadDlg&>(d);
        ui::headless::Click(dlg, 1002); // forced: every channel again
        ui::headless::Click(dlg, 1003); // no reload: the phase ends at the power-cycle prompt
        ui::headless::ExpectMessageBox(102, ui::MB_YESNO, ui::IDYES);
        ui::headless::ExpectMessageBox(137, ui::MB_OKCANCEL, ui::IDCANCEL);
        auto start = Clock::now();
        ui::headless::Click(dlg, 1001);
        auto next = start;
        while (dlg.m_nTimer == TIMER_UPGRADE) {
            next += std::chrono::milliseconds(TIMER_PERIOD_MS);
            std::this_thread::sleep_until(next);
            ui::headless::Tick(dlg, TIMER_UPGRADE);
        }
        run = Since(start);
        for (int k = 0; k < kChannels; ++k)
            if (dlg.m_run.Status(k) != STATUS_SHUTDOWN_REQUIRED) {
                std::fprintf(stderr, "channel %d ended with status %d\n", k, dlg.m_run.Status(k));
                std::exit(1);
            }
    });
    CVEVuzudadDlg dlg;
    dlg.DoModal();
    if (!ui::headless::UnexpectedBoxes().empty()) {
        std::fprintf(stderr, "the run showed a box it should not have\n");
        return 1;
    }

    std::printf("wall time: slowest channel alone %.3f s, %d channels one after another %.3f s, "
                "%d channels through the dialog %.3f s\n",
                slowest, kChannels, sequential, kChannels, run);
    qvbench::PrintFigure(std::to_string(kChannels) +
                             " channels through the dialog / the slowest alone (timed cards)",
                         run / slowest, 1.2);
    sim::Reset();
    fs::remove_all(dir);
    return 0;
}
