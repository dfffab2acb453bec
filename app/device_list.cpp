// The device list: one row per channel with its firmware state and the upgrade
// decision, the counts the run controller relies on, and the Force box's rule.
#include "vevuzudad_dlg.h"

#include "app/res/resource.h"
#include "device/device_table.h"
#include "package/catalogue.h"
#include "ui/format.h"
#include "ui/strings.h"

#include <algorithm>
#include <cstring>
#include <tuple>

std::u16string ChannelName(const QVCAP_DEVICE_INFO& info) {
    const char* name = info.DeviceName;
    int length = static_cast<int>(strnlen(name, sizeof info.DeviceName));
    if (length == 0)
        return {};
    os::WCHAR wide[sizeof info.DeviceName];
    int converted = os::MultiByteToWideChar(os::CP_THREAD_ACP, 0, name, length, wide,
                                            static_cast<int>(sizeof info.DeviceName));
    return std::u16string(wide, static_cast<size_t>(std::max(converted, 0)));
}

namespace {

// Whether the channel's driver is older than the driver package beside the program.
bool DriverOutdated(const QVCAP_DEVICE_INFO& info) {
    const CQVSettings& s = theSettings;
    if (s.m_byDriverMajor == 0 && s.m_byDriverMinor == 0 && s.m_wDriverBuild == 0)
        return false; // no driver package, or one that gave no version
    auto installed = std::make_tuple(info.DriverVersion >> 8, info.DriverVersion & 0xFF,
                                     static_cast<int>(info.DriverBuild));
    auto available =
        std::make_tuple(static_cast<int>(s.m_byDriverMajor), static_cast<int>(s.m_byDriverMinor),
                        static_cast<int>(s.m_wDriverBuild));
    return installed < available;
}

} // namespace

int CVEVuzudadDlg::ChannelsListed() const {
    return static_cast<int>(std::min<size_t>(theDevices.m_Devices.size(), MAX_CHANNELS));
}

int CVEVuzudadDlg::RefreshDeviceList() {
    m_bSafeReinstall = 1;
    theDevices.Scan(GetSafeHwnd());
    m_list.DeleteAllItems();
    m_bInstallDriver = 0;

    int count = 0;
    const size_t n = theDevices.m_Devices.size();
    if (n == 0) {
        m_nUpgradeCount = 0;
        return 0;
    }
    for (int k = 0; k < ChannelsListed(); ++k) {
        const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(k)];
        const QVCAP_DEVICE_INFO& info = record.Info;
        int row = m_list.InsertItem(
            k, ui::Format(u"%02d-%d %s", {info.BoardIndex, info.ChannelIndex, ChannelName(info)}),
            0);
        m_list.SetItemText(row, 1,
                           ui::Format(u"%d.%d.%d", {info.DriverVersion >> 8,
                                                    info.DriverVersion & 0xFF, info.DriverBuild}));
        m_list.SetItemText(row, 2, ui::Format(u"%c", {info.HardwareRev}));
        m_list.SetItemText(row, 3, ui::Format(u"%d.%d", {info.FirmwareMajor, info.FirmwareMinor}));

        std::u16string status;
        const PackageRecord* package =
            theSettings.FindPackage(info.ProductId, info.HardwareVariant, info.HardwareRev);
        if (package != nullptr) {
            const PackageHeader& h = package->Header;
            bool safe = UsesUpgradeRegion(h.RegionCode, record.RegionCode);
            if (!safe)
                m_bSafeReinstall = 0;
            m_list.SetItemText(row, 4, ui::Format(u"%d.%d", {h.FirmwareMajor, h.FirmwareMinor}));
            if (NeedsUpgrade(h.FirmwareMajor, h.FirmwareMinor, info.FirmwareMajor,
                             info.FirmwareMinor)) {
                status = ui::LoadResString(IDS_UPGRADE_REQUIRED);
                ++count;
            } else {
                status = ui::LoadResString(IDS_UP_TO_DATE);
            }
            if (safe)
                status += ui::LoadResString(IDS_SAFE_REINSTALL);
        } else {
            m_list.SetItemText(row, 4, u"--");
            status = ui::LoadResString(IDS_NO_PACKAGE);
        }
        if (DriverOutdated(info)) {
            m_bInstallDriver = 1;
            status = ui::LoadResString(IDS_DRIVER_UPGRADE_REQUIRED);
        }
        m_list.SetItemText(row, 5, status);
    }

    std::u16string format = ui::LoadResString(n < 2 ? IDS_CAPTION_CHANNEL : IDS_CAPTION_CHANNELS);
    SetWindowText(
        ui::Format(format, {ui::LoadResString(IDS_APP_TITLE), static_cast<int64_t>(n), count}));
    m_nUpgradeCount = count;
    return count;
}

void CVEVuzudadDlg::EnableUpgradeByRule() {
    EnableItem(IDC_UPGRADE,
               m_list.GetItemCount() > 0 && (m_nUpgradeCount != 0 || m_bInstallDriver));
}

void CVEVuzudadDlg::OnBnClickedForceUpgrade() {
    UpdateData(os::TRUE);
    if (m_bForceUpgrade == 1)
        EnableItem(IDC_UPGRADE, !theDevices.m_Devices.empty());
    else
        EnableItem(IDC_UPGRADE, m_nUpgradeCount > 0 || m_bInstallDriver);
}
