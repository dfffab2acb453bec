// The firmware reload and device restart over an emulated card: the requests in
// order, the record re-read afterwards, and each failure's status code.
#include "device/device_table.h"
#include "flash/reload.h"
#include "flash/status_codes.h"
#include "flash/upgrade_thread.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "support/sim_cards.h"

#include <gtest/gtest.h>

using qvtest::Card;
using qvtest::PackageFor;

namespace {

constexpr uint32_t kBase = 0x100000;

// Reduces journal lines to bare request names: a line holding " op=open " gives "open", and
// "open!" if the line also has "ok=0". A request that is accepted but leaves a restart pending
// therefore carries no mark.
std::vector<std::string> Ops(const std::vector<std::string>& journal) {
    std::vector<std::string> ops;
    for (const std::string& l : journal) {
        // Each line must contain " op=", because the 4 added to the find result skips exactly that
        // text. A name that ends the line is still read whole, since substr clamps an oversized
        // length.
        size_t at = l.find(" op=") + 4;
        std::string op = l.substr(at, l.find(' ', at) - at);
        if (l.find("ok=0") != std::string::npos)
            op += "!";
        ops.push_back(op);
    }
    return ops;
}

class Reload : public ::testing::Test {
protected:
    // The pauses are seen, not waited for.
    void SetUp() override {
        os::host::SetSleepScale(0);
        // The callback holds this fixture's pointer and gets the requested length, so a 3000 ms
        // pause is recorded as 3000 although the scale of 0 makes it take no time.
        os::host::WatchSleeps([this](os::DWORD ms) { pauses.push_back(ms); });
    }
    // Watchers, sleep scale, device table and simulator all outlive a single fixture. They are put
    // back here so that no callback keeps pointing into a finished test and the next one starts
    // from an empty table.
    void TearDown() override {
        os::host::WatchSleeps({});
        sim::WatchJournal({});
        os::host::SetSleepScale(1);
        theDevices.Empty();
        sim::Reset();
    }
    // A card running 1.5 whose factory region already holds a valid 1.6 image, as
    // after a verified upgrade.
    void Prepare(std::vector<std::string> extra = {}) {
        // Builds the state before a reload: load the card, scan it into theDevices, then put the
        // newer image into its flash. The ASSERT macros return from the function they stand in,
        // which is why this returns void. Entries in extra go to the simulated card, for instance
        // a "Faults=" line.
        Card card;
        card.flashBase = kBase;
        card.extra = std::move(extra);
        ASSERT_TRUE(qvtest::LoadCards(dir, {card}));
        ASSERT_TRUE(theDevices.Scan(window));
        sim::PokeFlash(0, kBase, qvtest::HeaderBytes(PackageFor(card, 1, 6, 5)));
        // Drops what the scan did from the journal, so tests see the reload's requests alone. The
        // fault counters are not restarted by this: after Prepare, "open:fail@2" hits the first
        // open made by ReloadFirmware.
        sim::ClearJournal();
        pauses.clear();
    }
    int Run() { return ReloadFirmware(0, status); }

    qvtest::TempDir dir;
    std::atomic<int32_t> status{STATUS_VERIFIED};
    std::vector<os::DWORD> pauses;
    // ReloadFirmware takes no window argument, so this handle can reach the installer only if the
    // scan remembered it.
    os::HWND window = reinterpret_cast<os::HWND>(uintptr_t{0x5678});
};

} // namespace

TEST_F(Reload, ReloadsRestartsAndReReadsTheChannel) {
    Prepare();
    // A copy, not a reference, because the reload rewrites this record in place.
    const DeviceRecord before = theDevices.m_Devices[0];
    // At each request and each pause: the status code.
    std::vector<std::string> seen;
    sim::WatchJournal([&](const std::string& line) {
        seen.push_back(Ops({line})[0] + " " + std::to_string(status.load()));
    });
    // Writes into the same list as the journal watcher, which pins the pause between the disable
    // and the enable.
    os::host::WatchSleeps([&](os::DWORD ms) {
        seen.push_back("pause " + std::to_string(ms) + " " + std::to_string(status.load()));
    });
    EXPECT_EQ(Run(), 1);
    // The callback refers to locals of this test, so it is removed while they still exist.
    sim::WatchJournal({});
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The code stays 11 through the pause and becomes 12 before the enable is requested. The
    // second open starts the re-read, which takes the device info, the flash info and the instance
    // id in that order.
    EXPECT_EQ(seen, (std::vector<std::string>{"open 11", "reload 11", "disable 11", "pause 3000 11",
                                              "enable 12", "open 12", "info 12", "flashinfo 12",
                                              "instanceid 12"}));
    const DeviceRecord& after = theDevices.m_Devices[0];
    EXPECT_EQ(after.Info.FirmwareMajor, 1);
    EXPECT_EQ(after.Info.FirmwareMinor, 6) << "the card now runs the image in its flash";
    EXPECT_EQ(after.RegionCode, before.RegionCode) << "the region code is not re-read";
    EXPECT_EQ(std::u16string(after.InstanceId), sim::InstanceId(0));
    EXPECT_TRUE(sim::Inspect(0)->enabled);
    EXPECT_EQ(sim::Inspect(0)->installerParent, window) << "the scan's window is the parent";
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u);
    EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);
}

// With readable parameters, the same "disable:restart@1" ends in STATUS_DISABLE_ERROR. When every
// read of them fails, the restart flag goes unseen and the reload carries on to success.
TEST_F(Reload, InstallParametersThatCannotBeReadAskForNoRestart) {
    Prepare({"Faults=getparams:fail@*, disable:restart@1"});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(pauses, std::vector<os::DWORD>{3000});
}

struct ReloadFailure {
    const char* what;
    // Written as request:kind@n, where n counts that request from the loading of the card, the
    // scan's own included; several are joined by commas.
    std::string faults;
    int status;
    std::vector<std::string> ops;
    // Whether the simulated device is enabled at the end, which can differ from what the requests
    // reported: a "lie" is journalled as successful but leaves the state unchanged.
    bool enabledAfter;
    bool paused; // the 3000 ms pause between disable and enable was made
};

class ReloadFailures : public Reload, public ::testing::WithParamInterface<ReloadFailure> {};

TEST_P(ReloadFailures, EndWithTheirCode) {
    const ReloadFailure& c = GetParam();
    Prepare({"Faults=" + c.faults});
    // Copied before the run, so the comparisons below can tell an untouched block from a rewritten
    // one.
    const DeviceRecord before = theDevices.m_Devices[0];
    EXPECT_EQ(Run(), 0) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(Ops(sim::Journal()), c.ops) << c.what;
    EXPECT_EQ(sim::Inspect(0)->enabled, c.enabledAfter) << c.what;
    EXPECT_EQ(pauses, c.paused ? std::vector<os::DWORD>{3000} : std::vector<os::DWORD>{}) << c.what;
    // A failed re-read leaves the blocks it did not reach as they were.
    EXPECT_EQ(theDevices.m_Devices[0].FlashInfo.FlashBaseAddress,
              before.FlashInfo.FlashBaseAddress);
    // The instance id is read last, so no failing row gets as far as replacing it.
    EXPECT_EQ(std::u16string(theDevices.m_Devices[0].InstanceId),
              std::u16string(before.InstanceId));
    EXPECT_EQ(sim::OpenDeviceHandles(), 0u) << c.what;
    EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u) << c.what;
}

// Rows follow the reload's steps. A failed disable is always followed by an enable, with no pause
// between them. If that enable fails outright the code becomes STATUS_ENABLE_ERROR; if it merely
// needs a restart, STATUS_DISABLE_ERROR stays. Once the disable has worked, every later failure
// gives STATUS_ENABLE_ERROR, and a failed enable stops the run before the re-read. Counts for
// open, info, flashinfo, instanceid and classdevs start at 2 because the scan used the first;
// classdevs 2 serves the disable and 3 the enable.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadFailures,
    ::testing::Values(
        // The scan opened the channel once and read its info once.
        ReloadFailure{"cannot open", "open:fail@2", STATUS_ENABLE_ERROR, {"open!"}, true, false},
        ReloadFailure{"reload request fails",
                      "reload:fail@1",
                      STATUS_RELOAD_ERROR,
                      {"open", "reload!"},
                      true,
                      false},
        ReloadFailure{"disable fails",
                      "disable:fail@1",
                      STATUS_DISABLE_ERROR,
                      {"open", "reload", "disable!", "enable"},
                      true,
                      false},
        ReloadFailure{"disable needs a restart",
                      "disable:lie@1",
                      STATUS_DISABLE_ERROR,
                      {"open", "reload", "disable", "enable"},
                      true,
                      false},
        ReloadFailure{"disable asks for a restart",
                      "disable:restart@1",
                      STATUS_DISABLE_ERROR,
                      {"open", "reload", "disable", "enable"},
                      true,
                      false},
        // The enable that takes back a disable is looked at: failing, it leaves the
        // device disabled at the next start.
        ReloadFailure{"disable fails, and the enable after it",
                      "disable:fail@1, enable:fail@1",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable!", "enable!"},
                      true,
                      false},
        ReloadFailure{"disable needs a restart, and the enable after it fails",
                      "disable:lie@1, enable:fail@1",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable", "enable!"},
                      true,
                      false},
        ReloadFailure{"disable needs a restart, and so does the enable after it",
                      "disable:lie@1, enable:lie@1",
                      STATUS_DISABLE_ERROR,
                      {"open", "reload", "disable", "enable"},
                      true,
                      false},
        // The scan built the first device information set.
        ReloadFailure{"no device information set for the disable",
                      "classdevs:fail@2",
                      STATUS_DISABLE_ERROR,
                      {"open", "reload", "enable"},
                      true,
                      false},
        ReloadFailure{"class install parameters refused for the disable",
                      "setparams:fail@1",
                      STATUS_DISABLE_ERROR,
                      {"open", "reload", "enable"},
                      true,
                      false},
        ReloadFailure{"enable asks for a restart",
                      "enable:restart@1",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable", "enable"},
                      false,
                      true},
        ReloadFailure{"no device information set for the enable",
                      "classdevs:fail@3",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable"},
                      false,
                      true},
        ReloadFailure{"enable fails",
                      "enable:fail@1",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable", "enable!"},
                      false,
                      true},
        ReloadFailure{"enable needs a restart",
                      "enable:lie@1",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable", "enable"},
                      false,
                      true},
        ReloadFailure{"cannot reopen",
                      "open:fail@3",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable", "enable", "open!"},
                      true,
                      true},
        ReloadFailure{"device info re-read fails",
                      "info:fail@2",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable", "enable", "open", "info!"},
                      true,
                      true},
        ReloadFailure{"flash info re-read fails",
                      "flashinfo:fail@2",
                      STATUS_ENABLE_ERROR,
                      {"open", "reload", "disable", "enable", "open", "info", "flashinfo!"},
                      true,
                      true},
        ReloadFailure{
            "instance id re-read fails",
            "instanceid:fail@2",
            STATUS_ENABLE_ERROR,
            {"open", "reload", "disable", "enable", "open", "info", "flashinfo", "instanceid!"},
            true,
            true}));

TEST_F(Reload, StateChangeOfAnUnknownDeviceFails) {
    Prepare();
    // The device is looked up by the instance id in its record, so spoiling the first character
    // leaves nothing to match, even though channel 0 exists. The call must then fail without
    // changing the device and still release its information set.
    theDevices.m_Devices[0].InstanceId[0] = u'?';
    int restart = 0;
    EXPECT_EQ(ChangeDeviceState(0, 0, &restart), 0);
    EXPECT_EQ(restart, 0);
    EXPECT_TRUE(sim::Inspect(0)->enabled);
    EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);
}

TEST_F(Reload, TheReloadTaskWritesOnlyTheStatus) {
    Prepare();
    CUpgradeThread w;
    w.m_nChannel = 0;
    // Percent and retry get values other than zero, so that a task which reset them would be
    // caught.
    w.m_nPercent = 100;
    w.m_nRetry = 2;
    // The task works on w, a local of this test, so the thread has to end before the test returns.
    w.m_hThread = os::CreateThread(nullptr, 0, ReloadThreadProc, &w, 0, nullptr);
    ASSERT_NE(w.m_hThread, nullptr);
    // Waiting for the thread to end also makes its writes visible to the checks that follow.
    os::WaitForSingleObject(w.m_hThread, os::INFINITE);
    os::CloseHandle(w.m_hThread);
    EXPECT_EQ(w.m_nStatus, STATUS_SUCCESS);
    EXPECT_EQ(w.m_nPercent, 100);
    EXPECT_EQ(w.m_nRetry, 2);
}
