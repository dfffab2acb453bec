#include "decision.h"

#include "app/res/resource.h"
#include "flash_region.h"
#include "package/catalogue.h"
#include "ui/strings.h"
#include "upgrade_thread.h"

#include <algorithm>
#include <cstring>
#include <tuple>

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

UpgradeDecision DecideUpgrade(const DeviceRecord& record) {
    const QVCAP_DEVICE_INFO& info = record.Info;
    UpgradeDecision d;
    d.package = theSettings.FindPackage(info.ProductId, info.HardwareVariant, info.HardwareRev);
    if (d.package != nullptr) {
        const PackageHeader& h = d.package->Header;
        d.safe = UsesUpgradeRegion(h.RegionCode, record.RegionCode) &&
                 UpgradeSectionInFactoryHeader(*d.package, record.FlashInfo.FlashBaseAddress) < 0;
        d.newer =
            NeedsUpgrade(h.FirmwareMajor, h.FirmwareMinor, info.FirmwareMajor, info.FirmwareMinor);
    }
    d.driverOutdated = DriverOutdated(info);
    return d;
}

std::u16string DecisionText(const UpgradeDecision& d) {
    if (d.driverOutdated)
        return ui::LoadResString(IDS_DRIVER_UPGRADE_REQUIRED);
    if (d.package == nullptr)
        return ui::LoadResString(IDS_NO_PACKAGE);
    std::u16string text = ui::LoadResString(d.newer ? IDS_UPGRADE_REQUIRED : IDS_UP_TO_DATE);
    if (d.safe)
        text += ui::LoadResString(IDS_SAFE_REINSTALL);
    return text;
}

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
