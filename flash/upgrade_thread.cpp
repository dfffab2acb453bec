#include "upgrade_thread.h"

#include "device/device_table.h"
#include "flash_engine.h"
#include "flash_verify.h"
#include "package/catalogue.h"
#include "reload.h"

CUpgradeThread::~CUpgradeThread() = default;

const PackageRecord* CUpgradeThread::ChoosePackage() {
    const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(m_nChannel)];
    const PackageRecord* package = theSettings.FindPackage(
        record.Info.ProductId, record.Info.HardwareVariant, record.Info.HardwareRev);
    if (package == nullptr) {
        m_nStatus.store(STATUS_NO_PACKAGE, std::memory_order_relaxed);
        return nullptr;
    }
    const PackageHeader& h = package->Header;
    if (!m_bForce && !NeedsUpgrade(h.FirmwareMajor, h.FirmwareMinor, record.Info.FirmwareMajor,
                                   record.Info.FirmwareMinor)) {
        m_nStatus.store(STATUS_UP_TO_DATE, std::memory_order_relaxed);
        return nullptr;
    }
    return package;
}

int CUpgradeThread::RunUpgrade() {
    const PackageRecord* package = ChoosePackage();
    if (package == nullptr)
        return 0;
    const DeviceRecord& record = theDevices.m_Devices[static_cast<size_t>(m_nChannel)];
    int regionFlag = UsesUpgradeRegion(package->Header.RegionCode, record.RegionCode) ? 0 : 1;
    if (m_bSkipStaged && VerifyRegion(m_nChannel, *package, regionFlag).Matches()) {
        m_nRetry.store(0, std::memory_order_relaxed);
        m_nPercent.store(100, std::memory_order_relaxed);
        m_bStaged.store(1, std::memory_order_relaxed);
        m_nStatus.store(STATUS_VERIFIED, std::memory_order_relaxed);
        return 0;
    }
    ProgramFlash(m_nChannel, *package, FlashProgress{m_nStatus, m_nPercent, m_nRetry}, regionFlag);
    return 0;
}

void CUpgradeThread::UpgradeNotStarted() {
    if (ChoosePackage() != nullptr)
        ReportCannotBegin(FlashProgress{m_nStatus, m_nPercent, m_nRetry});
}

int CUpgradeThread::RunReload() {
    ReloadFirmware(m_nChannel, m_nStatus, &m_bRestarting);
    return 0;
}

void CUpgradeThread::ReloadNotStarted() {
    m_nStatus.store(STATUS_RELOAD_ERROR, std::memory_order_relaxed);
}

os::DWORD UpgradeThreadProc(void* worker) {
    return static_cast<os::DWORD>(static_cast<CUpgradeThread*>(worker)->RunUpgrade());
}

os::DWORD ReloadThreadProc(void* worker) {
    return static_cast<os::DWORD>(static_cast<CUpgradeThread*>(worker)->RunReload());
}
