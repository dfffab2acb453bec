// The upgrade run: the Upgrade button, the phase ticks, the power-cycle prompt and the
// close guard. The dialog's thread never waits for a worker: each tick looks at every
// worker with a zero timeout and moves on.
#include "vevuzudad_dlg.h"

#include "app/res/resource.h"
#include "device/device_table.h"
#include "flash/run_rules.h"
#include "power_off.h"
#include "ui/format.h"
#include "ui/strings.h"

namespace {

bool ThreadEnded(os::HANDLE thread) {
    return os::WaitForSingleObject(thread, 0) == os::WAIT_OBJECT_0;
}

int32_t Load(const std::atomic<int32_t>& field) {
    return field.load(std::memory_order_relaxed);
}

} // namespace

bool CVEVuzudadDlg::EndedAndClosed(os::HANDLE* thread) {
    if (*thread == nullptr || !ThreadEnded(*thread))
        return false;
    os::CloseHandle(*thread);
    *thread = nullptr;
    return true;
}

bool CVEVuzudadDlg::ThreadsRunning() {
    if (m_hInstallThread != nullptr && !ThreadEnded(m_hInstallThread))
        return true;
    for (CUpgradeThread& w : m_workers)
        if (w.m_hThread != nullptr && !ThreadEnded(w.m_hThread))
            return true;
    return false;
}

void CVEVuzudadDlg::DisableForRun() {
    EnableItem(IDC_UPGRADE, false);
    EnableItem(IDC_FORCE_UPGRADE, false);
    EnableItem(IDC_RELOAD_AFTER_UPGRADE, false);
    if (m_bSafeReinstall == 0)
        EnableItem(ui::IDCANCEL, false);
}

// What DisableForRun took, but Upgrade, whose state each phase end sets by its own rule.
void CVEVuzudadDlg::EnableAfterRun() {
    EnableItem(IDC_FORCE_UPGRADE, true);
    EnableItem(IDC_RELOAD_AFTER_UPGRADE, true);
    EnableItem(ui::IDCANCEL, true);
}

void CVEVuzudadDlg::StartUpgradeWorkers() {
    for (int k = 0; k < ChannelsListed(); ++k) {
        CUpgradeThread& w = m_workers[k];
        w.m_nChannel = k;
        w.m_bForce = m_bForceUpgrade;
        w.m_hThread = os::CreateThread(nullptr, 0, UpgradeThreadProc, &w, 0, nullptr);
    }
    m_nTimer = SetTimer(TIMER_UPGRADE, TIMER_PERIOD_MS);
}

void CVEVuzudadDlg::SetAllStatusText(ui::UINT textId) {
    std::u16string text = ui::LoadResString(textId);
    for (int row = 0; row < m_list.GetItemCount(); ++row)
        m_list.SetItemText(row, 5, text);
}

void CVEVuzudadDlg::StartDriverInstall() {
    m_install.pOwner = this;
    m_install.bResult = 0;
    m_install.bNeedReboot = 0;
    m_hInstallThread =
        os::CreateThread(nullptr, 0, InstallDriverThreadProc, &m_install, 0, nullptr);
    if (m_hInstallThread == nullptr) {
        ui::AfxMessageBox(IDS_INSTALL_THREAD_FAILED, ui::MB_ICONERROR | ui::MB_OK);
        return;
    }
    m_nTimer = SetTimer(TIMER_DRIVER_INSTALL, TIMER_PERIOD_MS);
    SetAllStatusText(IDS_INSTALLING_DRIVER);
    DisableForRun();
}

void CVEVuzudadDlg::OnBnClickedUpgrade() {
    UpdateData(os::TRUE);
    if (ui::AfxMessageBox(IDS_CONFIRM_UPGRADE, ui::MB_YESNO) != ui::IDYES)
        return;
    if (m_bInstallDriver) {
        StartDriverInstall();
        return;
    }
    StartUpgradeWorkers();
    DisableForRun();
}

void CVEVuzudadDlg::OnTimer(ui::UINT_PTR id) {
    if (id == TIMER_DRIVER_INSTALL)
        TickDriverInstall();
    else if (id == TIMER_UPGRADE)
        TickUpgrade();
    else if (id == TIMER_RELOAD)
        TickReload();
    Default();
}

void CVEVuzudadDlg::TickDriverInstall() {
    if (m_hInstallThread != nullptr && !ThreadEnded(m_hInstallThread))
        return;
    KillTimer(m_nTimer);
    m_nTimer = 0;
    if (m_hInstallThread != nullptr) {
        os::CloseHandle(m_hInstallThread);
        m_hInstallThread = nullptr;
    }
    if (m_install.bResult != 0 && m_install.bNeedReboot == 0) {
        SetAllStatusText(IDS_DRIVER_INSTALLED);
        RefreshDeviceList();
        StartUpgradeWorkers();
        return;
    }
    SetAllStatusText(IDS_REBOOT_REQUIRED);
    EnableItem(ui::IDCANCEL, true);
}

void CVEVuzudadDlg::TickUpgrade() {
    bool running = false;
    bool powerCycle = false;
    for (int k = 0; k < ChannelsListed(); ++k) {
        CUpgradeThread& w = m_workers[k];
        EndedAndClosed(&w.m_hThread);
        int s = Load(w.m_nStatus);
        if (int end = UpgradePhaseStatus(s, m_bReloadAfterUpgrade != 0); end != s) {
            w.m_nStatus.store(end, std::memory_order_relaxed);
            s = end;
        }
        std::u16string text = ProgressText(s, Load(w.m_nPercent), Load(w.m_nRetry));
        if (s == STATUS_UP_TO_DATE || s == STATUS_SUCCESS) {
            const QVCAP_DEVICE_INFO& info = theDevices.m_Devices[static_cast<size_t>(k)].Info;
            m_list.SetItemText(k, 3,
                               ui::Format(u"%d.%d", {info.FirmwareMajor, info.FirmwareMinor}));
        }
        m_list.SetItemText(k, 5, text);
        if (w.m_hThread != nullptr)
            running = true;
        if (PowerCycleAfterUpgrade(s))
            powerCycle = true;
    }
    if (running)
        return;
    KillTimer(m_nTimer);
    m_nTimer = 0;
    if (m_bReloadAfterUpgrade == 0) {
        if (powerCycle) {
            PowerCyclePrompt();
        } else {
            EnableItem(IDC_UPGRADE, true);
            EnableAfterRun();
        }
        return;
    }
    for (int k = 0; k < ChannelsListed(); ++k) {
        CUpgradeThread& w = m_workers[k];
        int s = Load(w.m_nStatus);
        if (!GetsReload(s))
            continue;
        // The code this phase ended with, so that a reload cannot make a failed
        // programming look like a success.
        m_nUpgradeEnd[k] = s;
        w.m_nChannel = k;
        w.m_hThread = os::CreateThread(nullptr, 0, ReloadThreadProc, &w, 0, nullptr);
    }
    m_nTimer = SetTimer(TIMER_RELOAD, TIMER_PERIOD_MS);
}

void CVEVuzudadDlg::TickReload() {
    bool running = false;
    bool powerCycle = false;
    for (int k = 0; k < ChannelsListed(); ++k) {
        CUpgradeThread& w = m_workers[k];
        EndedAndClosed(&w.m_hThread);
        // The mend shows at once: a reload worker sets its code before its thread has
        // ended. The worker's field is set only once nothing else writes it.
        int s = Load(w.m_nStatus);
        if (int end = ReloadPhaseStatus(m_nUpgradeEnd[k], s); end != s) {
            if (w.m_hThread == nullptr)
                w.m_nStatus.store(end, std::memory_order_relaxed);
            s = end;
        }
        m_list.SetItemText(k, 5, ui::Format(u"%s", {GetStatusText(s)}));
        if (w.m_hThread != nullptr)
            running = true;
        if (PowerCycleAfterReload(s))
            powerCycle = true;
    }
    if (running)
        return;
    KillTimer(m_nTimer);
    m_nTimer = 0;
    if (powerCycle) {
        PowerCyclePrompt();
        return;
    }
    EnableAfterRun();
    RefreshDeviceList();
    EnableUpgradeByRule();
}

void CVEVuzudadDlg::PowerCyclePrompt() {
    if (ui::AfxMessageBox(IDS_POWER_CYCLE, ui::MB_OKCANCEL) == ui::IDOK)
        PowerOffComputer();
    else
        EndDialog(ui::IDCANCEL);
}

void CVEVuzudadDlg::GuardClose(bool exit) {
    if (m_nTimer != 0) {
        if (m_bSafeReinstall == 0) {
            ui::AfxMessageBox(IDS_CLOSE_REFUSED, ui::MB_ICONWARNING | ui::MB_OK);
            return;
        }
        if (ui::AfxMessageBox(IDS_CLOSE_CONFIRM, ui::MB_ICONWARNING | ui::MB_YESNO) != ui::IDYES)
            return;
    }
    if (exit)
        OnCancel();
    else
        EndDialog(ui::IDCANCEL);
}

void CVEVuzudadDlg::OnClose() {
    GuardClose(false);
}

void CVEVuzudadDlg::OnBnClickedCancel() {
    GuardClose(true);
}
