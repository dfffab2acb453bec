#include "upgrade_thread.h"

#include "flash_engine.h"
#include "reload.h"

CUpgradeThread::~CUpgradeThread() = default;

int CUpgradeThread::RunUpgrade() {
    PlanOptions options;
    options.force = m_bForce != 0;
    options.driverFirst = false; // the run has dealt with the driver before it started us
    options.stagedTest = m_bStagedTest != 0;
    m_bBegan = false;
    m_Plan = PlanChannel(m_nChannel, options);
    switch (m_Plan.action) {
    case PlanAction::Program:
        ProgramFlash(m_nChannel, *m_Plan.package, FlashProgress{m_nStatus, m_nPercent, m_nRetry},
                     m_Plan.region, &m_bBegan);
        break;
    case PlanAction::Staged:
        m_nRetry.store(0, std::memory_order_relaxed);
        m_nPercent.store(100, std::memory_order_relaxed);
        m_nStatus.store(STATUS_VERIFIED, std::memory_order_relaxed);
        break;
    case PlanAction::NoPackage:
        m_nStatus.store(STATUS_NO_PACKAGE, std::memory_order_relaxed);
        break;
    case PlanAction::Nothing:
    case PlanAction::DriverFirst: // not planned here: the driver was dealt with
        m_nStatus.store(STATUS_UP_TO_DATE, std::memory_order_relaxed);
        break;
    }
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
