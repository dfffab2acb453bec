// The device list: one row per channel with its firmware state and the upgrade
// decision, the counts the run controller relies on, and the Force box's rule.
#include "vevuzudad_dlg.h"

#include "device/device_table.h"
#include "flash/decision.h"
#include "res/resource.h"
#include "texts/format.h"
#include "texts/strings.h"

#include <algorithm>

// Caps the table's size at MAX_CHANNELS, the length of m_workers, so a row number can also index a
// worker.
int CVEVuzudadDlg::ChannelsListed() const {
    return static_cast<int>(std::min<size_t>(theDevices.m_Devices.size(), MAX_CHANNELS));
}

int CVEVuzudadDlg::RefreshDeviceList() {
    // Starts at 1, and a single unsafe plan below clears it for the whole run: DisableForRun then
    // greys Exit, and GuardClose refuses to close.
    m_bSafeReinstall = 1;
    theDevices.Scan(GetSafeHwnd());
    m_list.DeleteAllItems();
    m_bInstallDriver = 0;

    int count = 0;
    const size_t n = theDevices.m_Devices.size();
    // The early return skips the assignment at the end, so the count of an earlier scan must be
    // cleared here.
    if (n == 0) {
        m_nUpgradeCount = 0;
        return 0;
    }
    for (int k = 0; k < ChannelsListed(); ++k) {
        const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(k)];
        const QVCAP_DEVICE_INFO& info = record.Info;
        int row = m_list.InsertItem(k, ChannelLabel(info), 0);
        // The high byte is the major number and the low byte the minor: 0x0205 with build 1 shows
        // as 2.5.1.
        m_list.SetItemText(
            row, 1,
            texts::Format(u"%d.%d.%d",
                          {info.DriverVersion >> 8, info.DriverVersion & 0xFF, info.DriverBuild}));
        m_list.SetItemText(row, 2, texts::Format(u"%c", {info.HardwareRev}));
        m_list.SetItemText(row, 3,
                           texts::Format(u"%d.%d", {info.FirmwareMajor, info.FirmwareMinor}));

        ChannelPlan d = PlanChannel(k);
        if (d.package != nullptr) {
            // A channel without a package leaves the run as interruptible as it was.
            if (!d.safe)
                m_bSafeReinstall = 0;
            const PackageHeader& h = d.package->Header;
            m_list.SetItemText(row, 4, texts::Format(u"%d.%d", {h.FirmwareMajor, h.FirmwareMinor}));
            // A package that is not newer still shows its version in column 4 but adds nothing to
            // the count.
            if (d.newer)
                ++count;
        } else {
            m_list.SetItemText(row, 4, u"--");
        }
        // Independent of the package: one outdated driver is enough to enable Upgrade, even with a
        // count of 0.
        if (d.driverOutdated)
            m_bInstallDriver = 1;
        DecisionWords words = DecisionTextIds(d);
        m_list.SetItemText(row, 5,
                           texts::LoadResString(words.text) + texts::LoadResString(words.suffix));
    }

    std::u16string format =
        texts::LoadResString(n < 2 ? IDS_CAPTION_CHANNEL : IDS_CAPTION_CHANNELS);
    SetWindowText(texts::Format(
        format, {texts::LoadResString(IDS_APP_TITLE), static_cast<int64_t>(n), count}));
    m_nUpgradeCount = count;
    return count;
}

void CVEVuzudadDlg::EnableUpgradeByRule() {
    EnableItem(IDC_UPGRADE,
               m_list.GetItemCount() > 0 && (m_nUpgradeCount != 0 || m_bInstallDriver));
}

void CVEVuzudadDlg::OnBnClickedForceUpgrade() {
    // Copies the check box into m_bForceUpgrade through DoDataExchange; without it the test below
    // would see the old state.
    UpdateData(os::TRUE);
    // Forcing needs only a device in the table; otherwise the results of the last refresh decide.
    if (m_bForceUpgrade == 1)
        EnableItem(IDC_UPGRADE, !theDevices.m_Devices.empty());
    else
        EnableItem(IDC_UPGRADE, m_nUpgradeCount > 0 || m_bInstallDriver);
}
