#include "upgrade_thread.h"

#include "flash_engine.h"
#include "reload.h"

CUpgradeThread::~CUpgradeThread() = default;

int CUpgradeThread::RunUpgrade() {
    PlanOptions options;
    options.force = m_bForce != 0;
    options.driverFirst = false; // the run has dealt with the driver before it started us
    m_bBegan = false;
    m_Plan = PlanChannel(m_nChannel, options);
    if (m_Plan.action == PlanAction::Program)
        ProgramFlash(m_nChannel, *m_Plan.package, FlashProgress{m_nStatus, m_nPercent, m_nRetry},
                     m_Plan.region, &m_bBegan);
    else
        m_nStatus.store(UnprogrammedStatus(m_Plan), std::memory_order_relaxed);
    return 0;
}

int CUpgradeThread::RunReload() {
    ReloadFirmware(m_nChannel, m_nStatus, &m_bRestarting);
    return 0;
}

os::DWORD UpgradeThreadProc(void* worker) {
    return static_cast<os::DWORD>(static_cast<CUpgradeThread*>(worker)->RunUpgrade());
}

os::DWORD ReloadThreadProc(void* worker) {
    return static_cast<os::DWORD>(static_cast<CUpgradeThread*>(worker)->RunReload());
}
