// The main dialog's own cost on the headless side over zero-delay emulated cards:
// filling the list of 64 channels against the scan that it runs, and one tick that
// rewrites every status cell of 64 rows against 64 plain formats of the same texts.
// Rates are channels (rows) per second.
#include "app/vevuzudad_dlg.h"
#include "bench_cards.h"
#include "device/device_table.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "ratio_report.h"
#include "sim/sim.h"
#include "texts/format.h"
#include "texts/strings.h"
#include "ui/headless.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <numeric>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kChannels = 64;

// Follows every phase; the benchmark ticks the dialog itself.
struct Following : CRunFrontEnd {
    bool Follow(RunPhase) override { return true; }
    void Rescan() override {}
};

fs::path Scratch() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "qvbench-dialog";
        fs::create_directories(p);
        return p;
    }();
    return path;
}

// Runs `body` on the opened main dialog over 64 channels.
template <typename Body> void WithDialog(Body body) {
    LoadBenchCards(Scratch(), kChannels, 0x10000, false);
    os::host::SetModulePath(os::host::FromHostPath((Scratch() / "VEVuzudad.exe").string()));
    ui::headless::SetModalDriver(102,
                                 [&](ui::CDialogEx& d) { body(static_cast<CVEVuzudadDlg&>(d)); });
    CVEVuzudadDlg dlg;
    dlg.DoModal();
    ui::headless::ClearModalDrivers();
    sim::Reset();
}

void BM_Scan(benchmark::State& state) {
    LoadBenchCards(Scratch(), kChannels, 0x10000, false);
    for (auto _ : state)
        theDevices.Scan(nullptr);
    state.SetBytesProcessed(state.iterations() * kChannels);
    theDevices.Empty();
    sim::Reset();
}

void BM_RefreshDeviceList(benchmark::State& state) {
    WithDialog([&](CVEVuzudadDlg& dlg) {
        for (auto _ : state)
            dlg.RefreshDeviceList();
    });
    state.SetBytesProcessed(state.iterations() * kChannels);
}

// One tick of the upgrade phase while every worker writes: each row's status cell
// gets its progress text. The run is begun for every channel (none has a package, so
// its workers end at once), then events stand in for their threads, running ones that
// never end, and the workers report writing.
void BM_UpgradeTick(benchmark::State& state) {
    WithDialog([&](CVEVuzudadDlg& dlg) {
        std::vector<int> channels(kChannels);
        std::iota(channels.begin(), channels.end(), 0);
        Following front;
        dlg.m_run.Start(channels, RunOptions{}, front, nullptr);
        while (dlg.m_run.Tick())
            os::WaitForSingleObject(dlg.m_run.RunningThread(), 1000);
        for (int k = 0; k < kChannels; ++k) {
            dlg.m_workers[k].m_nStatus = STATUS_WRITING;
            dlg.m_workers[k].m_nPercent = k;
            dlg.m_workers[k].m_hThread = os::CreateEventW(nullptr, 1, 0, nullptr);
        }
        dlg.m_nTimer = dlg.SetTimer(TIMER_UPGRADE, TIMER_PERIOD_MS);
        for (auto _ : state)
            ui::headless::Tick(dlg, TIMER_UPGRADE);
        // A tick that found the run ended would have measured nothing.
        const std::u16string last =
            texts::ProgressText(StatusTextId(STATUS_WRITING), true, kChannels - 1, 0);
        if (dlg.m_run.Phase() != RunPhase::Upgrade ||
            dlg.m_list.GetItemText(kChannels - 1, 5) != last)
            state.SkipWithError("the ticks did not follow a running upgrade");
        // Their ends, seen by one more look of the run, which closes their handles.
        for (int k = 0; k < kChannels; ++k)
            os::SetEvent(dlg.m_workers[k].m_hThread);
        dlg.m_run.Tick();
        dlg.m_run.End();
        dlg.KillTimer(dlg.m_nTimer);
        dlg.m_nTimer = 0;
    });
    state.SetBytesProcessed(state.iterations() * kChannels);
}

void BM_PlainFormats(benchmark::State& state) {
    std::u16string text = texts::LoadResString(StatusTextId(STATUS_WRITING));
    for (auto _ : state)
        for (int k = 0; k < kChannels; ++k)
            benchmark::DoNotOptimize(texts::Format(u"%s ... %d%%", {text, k}));
    state.SetBytesProcessed(state.iterations() * kChannels);
}

// Repeated and interleaved: each ratio is of medians.
BENCHMARK(BM_Scan)->Repetitions(5);
BENCHMARK(BM_RefreshDeviceList)->Repetitions(5);
BENCHMARK(BM_UpgradeTick)->Repetitions(5);
BENCHMARK(BM_PlainFormats)->Repetitions(5);

const bool kRatios = qvbench::RegisterRatio({"list of 64 channels / its scan", "BM_Scan",
                                             "BM_RefreshDeviceList", 1.1, false}) &&
                     qvbench::RegisterRatio({"tick of 64 rows / 64 plain formats",
                                             "BM_PlainFormats", "BM_UpgradeTick", 0, false});

} // namespace
