#include "decision.h"

#include "flash_region.h"
#include "package/catalogue.h"
#include "res/resource.h"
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

DecisionWords DecisionTextIds(const UpgradeDecision& d) {
    if (d.driverOutdated)
        return {IDS_DRIVER_UPGRADE_REQUIRED, 0};
    if (d.package == nullptr)
        return {IDS_NO_PACKAGE, 0};
    return {d.newer ? unsigned{IDS_UPGRADE_REQUIRED} : unsigned{IDS_UP_TO_DATE},
            d.safe ? unsigned{IDS_SAFE_REINSTALL} : 0u};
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
