// The upgrade run in the dialog: the Upgrade button, the phase timers that tick the run,
// the rows, the power-cycle prompt and the close guard. The run itself (flash/) never
// waits, and neither does the dialog's thread.
#include "vevuzudad_dlg.h"

#include "device/device_table.h"
#include "flash/decision.h"
#include "flash/run_rules.h"
#include "package/catalogue.h"
#include "power_off.h"
#include "res/resource.h"
#include "texts/format.h"
#include "texts/strings.h"

#include <cstdio>
#include <map>

namespace {

int32_t Load(const std::atomic<int32_t>& field) {
    return field.load(std::memory_order_relaxed);
}

std::u16string StatusText(int status) {
    return texts::LoadResString(StatusTextId(status));
}

// "The operation was canceled by the user (0x000004C7)": Windows' own words and the code.
std::u16string ErrorDescription(os::DWORD error) {
    std::u16string text = os::SystemErrorText(error);
    while (!text.empty() && text.back() == u'.')
        text.pop_back();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error));
    std::u16string hex(code, code + std::char_traits<char>::length(code));
    return text.empty() ? hex : text + u" (" + hex + u")";
}

} // namespace

bool CVEVuzudadDlg::ThreadsRunning() {
    return m_run.ThreadsRunning();
}

void CVEVuzudadDlg::ReleaseSystem() {
    if (m_bShutdownBlocked) {
        AllowShutdown();
        m_bShutdownBlocked = false;
    }
    m_run.End();
}

// The reason is given only while a shutdown would do harm, as Windows asks.
void CVEVuzudadDlg::UpdateShutdownBlock() {
    bool block = m_run.MustNotBeInterrupted();
    if (block == m_bShutdownBlocked)
        return;
    if (block)
        BlockShutdown(texts::LoadResString(IDS_SHUTDOWN_BLOCKED));
    else
        AllowShutdown();
    m_bShutdownBlocked = block;
}

os::BOOL CVEVuzudadDlg::OnQueryEndSession() {
    return m_run.MustNotBeInterrupted() ? os::FALSE : os::TRUE;
}

// Exit follows the safety rule of the run about to start.
void CVEVuzudadDlg::DisableForRun() {
    EnableItem(IDC_UPGRADE, false);
    EnableItem(IDC_FORCE_UPGRADE, false);
    EnableItem(IDC_RELOAD_AFTER_UPGRADE, false);
    EnableItem(ui::IDCANCEL, m_bSafeReinstall != 0);
}

// What DisableForRun took, but Upgrade, whose state each phase end sets by its own rule.
void CVEVuzudadDlg::EnableAfterRun() {
    EnableItem(IDC_FORCE_UPGRADE, true);
    EnableItem(IDC_RELOAD_AFTER_UPGRADE, true);
    EnableItem(ui::IDCANCEL, true);
}

// The timer comes before the threads it watches: a run without one could neither be
// followed nor guarded.
bool CVEVuzudadDlg::StartPhaseTimer(ui::UINT_PTR id) {
    m_nTimer = SetTimer(id, TIMER_PERIOD_MS);
    return m_nTimer != 0;
}

void CVEVuzudadDlg::StopPhaseTimer() {
    if (m_nTimer != 0)
        KillTimer(m_nTimer);
    m_nTimer = 0;
}

bool CVEVuzudadDlg::Follow(RunPhase phase) {
    StopPhaseTimer();
    return StartPhaseTimer(static_cast<ui::UINT_PTR>(phase));
}

void CVEVuzudadDlg::Rescan() {
    SetAllStatusText(texts::LoadResString(IDS_DRIVER_INSTALLED));
    RefreshDeviceList();
}

// Why the driver package was not installed: the channel whose newer driver it would
// have replaced, and both versions.
std::u16string CVEVuzudadDlg::DriverHeldText() const {
    const QVCAP_DEVICE_INFO& info =
        theDevices.m_Devices[static_cast<size_t>(m_run.DriverAhead())].Info;
    return texts::Format(texts::LoadResString(IDS_DRIVER_NOT_INSTALLED),
                         {theSettings.m_byDriverMajor, theSettings.m_byDriverMinor,
                          theSettings.m_wDriverBuild, ChannelLabel(info), info.DriverVersion >> 8,
                          info.DriverVersion & 0xFF, info.DriverBuild});
}

void CVEVuzudadDlg::SetAllStatusText(const std::u16string& text) {
    for (int row = 0; row < m_list.GetItemCount(); ++row)
        m_list.SetItemText(row, 5, text);
}

void CVEVuzudadDlg::OnBnClickedUpgrade() {
    UpdateData(os::TRUE);
    if (ui::AfxMessageBox(IDS_CONFIRM_UPGRADE, ui::MB_YESNO) != ui::IDYES)
        return;
    std::vector<int> channels;
    for (int k = 0; k < ChannelsListed(); ++k)
        channels.push_back(k);
    RunOptions options;
    options.force = m_bForceUpgrade;
    options.reload = m_bReloadAfterUpgrade;
    options.reloadPhaseAlways = true;
    switch (m_run.Start(channels, options, *this, GetSafeHwnd())) {
    case RunEnd::Running:
        if (m_run.DriverAhead() >= 0)
            SetAllStatusText(DriverHeldText());
        ShowPhase();
        return;
    case RunEnd::InstallNotStarted:
        StopPhaseTimer();
        ui::AfxMessageBox(IDS_INSTALL_THREAD_FAILED, ui::MB_ICONERROR | ui::MB_OK);
        return;
    default:
        // A run without a timer could neither be followed nor guarded: none begins.
        StopPhaseTimer();
        ReleaseSystem();
        ui::AfxMessageBox(IDS_TIMER_FAILED, ui::MB_ICONERROR | ui::MB_OK);
    }
}

// A phase has begun: the rows say so, and the controls follow its safety rule.
void CVEVuzudadDlg::ShowPhase() {
    if (m_run.Phase() == RunPhase::DriverInstall)
        SetAllStatusText(texts::LoadResString(IDS_INSTALLING_DRIVER));
    if (m_run.Phase() != RunPhase::Reload)
        DisableForRun();
    UpdateShutdownBlock();
}

void CVEVuzudadDlg::OnTimer(ui::UINT_PTR id) {
    if (id == TIMER_DRIVER_INSTALL || id == TIMER_UPGRADE || id == TIMER_RELOAD)
        TickRun(static_cast<RunPhase>(id));
    if (m_nTimer != 0)
        UpdateShutdownBlock();
    Default();
}

// One tick of the phase the timer follows: the run looks at its threads, the rows show
// what it reports, and once the phase is over the run decides what comes next.
void CVEVuzudadDlg::TickRun(RunPhase phase) {
    bool running = m_run.Tick();
    ShowRows(phase);
    if (CloseWaits() || running)
        return;
    RunEnd end = m_run.Advance();
    if (end == RunEnd::Running)
        ShowPhase();
    else
        ShowEnd(end);
}

void CVEVuzudadDlg::ShowRows(RunPhase phase) {
    if (phase != RunPhase::Upgrade && phase != RunPhase::Reload)
        return;
    for (int k = 0; k < ChannelsListed(); ++k) {
        if (m_run.LeftOut(k))
            continue; // its row keeps why
        int s = m_run.Status(k);
        if (phase == RunPhase::Reload) {
            m_list.SetItemText(k, 5, StatusText(s));
            continue;
        }
        if (s == STATUS_UP_TO_DATE || s == STATUS_SUCCESS) {
            const QVCAP_DEVICE_INFO& info = theDevices.m_Devices[static_cast<size_t>(k)].Info;
            m_list.SetItemText(k, 3,
                               texts::Format(u"%d.%d", {info.FirmwareMajor, info.FirmwareMinor}));
        }
        const CUpgradeThread& w = m_workers[k];
        m_list.SetItemText(k, 5,
                           texts::ProgressText(StatusTextId(s), ShowsProgress(s),
                                               Load(w.m_nPercent), Load(w.m_nRetry)));
    }
}

void CVEVuzudadDlg::ShowEnd(RunEnd end) {
    StopPhaseTimer();
    RunPhase last = m_run.LastPhase();
    if (last == RunPhase::DriverInstall) {
        ReleaseSystem();
        if (end == RunEnd::RebootRequired) {
            SetAllStatusText(texts::LoadResString(IDS_REBOOT_REQUIRED));
            EnableItem(ui::IDCANCEL, true);
            return;
        }
        // The installer failed or was declined: the old driver runs, and Upgrade tries
        // again.
        SetAllStatusText(texts::Format(texts::LoadResString(IDS_DRIVER_INSTALL_FAILED),
                                       {ErrorDescription(m_run.InstallError())}));
        EnableAfterRun();
        EnableItem(IDC_UPGRADE, true);
        return;
    }
    if (end == RunEnd::NotFollowed) {
        // The driver was installed and the list read again, but the upgrade phase could
        // not be followed.
        ReleaseSystem();
        ui::AfxMessageBox(IDS_TIMER_FAILED, ui::MB_ICONERROR | ui::MB_OK);
        EnableAfterRun();
        EnableUpgradeByRule();
        return;
    }
    if (last == RunPhase::Reload)
        ShowRows(RunPhase::Reload); // a phase that could not be followed ended unseen
    bool powerCycle = m_run.PowerCycleNeeded();
    ReleaseSystem();
    if (powerCycle) {
        PowerCyclePrompt();
        return;
    }
    EnableAfterRun();
    if (last != RunPhase::Reload) {
        // The list is not read again: it keeps the last status texts.
        EnableItem(IDC_UPGRADE, true);
        return;
    }
    // Channels whose programming failed, or that were left out, got no reload; the list
    // read again keeps in their rows why, found by instance id.
    std::map<std::u16string, std::u16string> kept;
    for (int k : m_run.Channels())
        if (m_run.LeftOut(k) || ProgrammingFailed(m_run.Status(k)))
            kept[theDevices.m_Devices[static_cast<size_t>(k)].InstanceId] =
                m_run.LeftOut(k) ? DriverHeldText() : StatusText(m_run.Status(k));
    RefreshDeviceList();
    for (int k = 0; k < ChannelsListed(); ++k)
        if (auto it = kept.find(theDevices.m_Devices[static_cast<size_t>(k)].InstanceId);
            it != kept.end())
            m_list.SetItemText(k, 5, it->second);
    EnableUpgradeByRule();
}

void CVEVuzudadDlg::PowerCyclePrompt() {
    if (ui::AfxMessageBox(IDS_POWER_CYCLE, ui::MB_OKCANCEL) == ui::IDOK)
        PowerOffComputer();
    else
        EndDialog(ui::IDCANCEL);
}

void CVEVuzudadDlg::CloseNow() {
    ReleaseSystem();
    EndDialog(ui::IDCANCEL);
}

// A close that waits lets the ticks go on showing the rows, and ends the dialog once no
// device change is under way, or when the wait is up. True while it waits.
bool CVEVuzudadDlg::CloseWaits() {
    if (m_nCloseTicks == 0)
        return false;
    if (!m_run.MidDeviceChange() || --m_nCloseTicks == 0) {
        m_nCloseTicks = 0;
        CloseNow();
    }
    return true;
}

void CVEVuzudadDlg::GuardClose() {
    if (m_nCloseTicks != 0)
        return; // already closing
    if (m_nTimer != 0) {
        if (m_bSafeReinstall == 0) {
            ui::AfxMessageBox(IDS_CLOSE_REFUSED, ui::MB_ICONWARNING | ui::MB_OK);
            return;
        }
        if (ui::AfxMessageBox(IDS_CLOSE_CONFIRM, ui::MB_ICONWARNING | ui::MB_YESNO) != ui::IDYES)
            return;
    }
    // Ending the process between a disable and its enable, or inside the installer,
    // can leave a device disabled: those are let finish first.
    if (m_nTimer != 0 && m_run.MidDeviceChange()) {
        m_nCloseTicks = CLOSE_WAIT_TICKS;
        return;
    }
    CloseNow();
}

void CVEVuzudadDlg::OnClose() {
    GuardClose();
}

void CVEVuzudadDlg::OnBnClickedCancel() {
    GuardClose();
}
