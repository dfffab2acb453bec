// The main dialog: the device list with its upgrade decision, the Upgrade and Exit
// buttons and the two check boxes, and the run controller behind them.
#pragma once

#include "device/qvcap_protocol.h"
#include "flash/upgrade_run.h"
#include "flash/upgrade_thread.h"
#include "ui/dialog.h"

#include <string>

// The phase timers, one per phase of the run; the one that runs is kept in m_nTimer.
constexpr ui::UINT_PTR TIMER_DRIVER_INSTALL = static_cast<ui::UINT_PTR>(RunPhase::DriverInstall);
constexpr ui::UINT_PTR TIMER_UPGRADE = static_cast<ui::UINT_PTR>(RunPhase::Upgrade);
constexpr ui::UINT_PTR TIMER_RELOAD = static_cast<ui::UINT_PTR>(RunPhase::Reload);
constexpr ui::UINT TIMER_PERIOD_MS = 500;
// How many ticks a close waits for the device changes under way: about 15 seconds.
constexpr int CLOSE_WAIT_TICKS = 30;

class CVEVuzudadDlg : public ui::CDialogEx, private CRunFrontEnd {
public:
    explicit CVEVuzudadDlg(ui::CDialogEx* parent = nullptr);
    ~CVEVuzudadDlg() override;

    os::BOOL OnInitDialog() override;
    void DoDataExchange(ui::CDataExchange* dx) override;
    ui::MessageMap GetMessageMap() const override;

    // Scans the devices and fills the list; returns the channels that need an upgrade.
    int RefreshDeviceList();
    // True while a thread of a run (a worker or the driver installation) still runs.
    bool ThreadsRunning();

    // Handlers, in the order of the message map.
    void OnSysCommand(ui::UINT id, ui::LPARAM lParam);
    void OnPaint();
    ui::HICON OnQueryDragIcon();
    void OnDestroy();
    void OnBnClickedUpgrade();
    void OnTimer(ui::UINT_PTR id);
    void OnClose();
    void OnBnClickedForceUpgrade();
    void OnBnClickedCancel();
    os::BOOL OnQueryEndSession();

    ui::HICON m_hIcon;
    ui::UINT_PTR m_nTimer;
    int m_nUpgradeCount = 0;
    int m_bSafeReinstall = 1;
    CUpgradeThread m_workers[MAX_CHANNELS];
    ui::CListCtrl m_list;
    ui::CImageList m_imageList;
    int m_bForceUpgrade;
    int m_bReloadAfterUpgrade;
    // The driver installation that runs before the upgrade when a listed channel's
    // driver is older than the driver package beside the program.
    int m_bInstallDriver = 0;
    // The run the timers drive, over the workers above.
    CUpgradeRun m_run{m_workers, MAX_CHANNELS};
    // Ticks left for a close that waits for the device changes under way; 0: none waits.
    int m_nCloseTicks = 0;

private:
    int ChannelsListed() const;
    void EnableUpgradeByRule();
    bool StartPhaseTimer(ui::UINT_PTR id);
    void StopPhaseTimer();
    // What the run asks of the dialog: a timer for each phase, the list read again.
    bool Follow(RunPhase phase) override;
    void Rescan() override;
    void SetAllStatusText(const std::u16string& text);
    std::u16string DriverHeldText() const;
    void DisableForRun();
    void EnableAfterRun();
    void TickRun(RunPhase phase);
    void ShowRows(RunPhase phase);
    void ShowPhase();
    void ShowEnd(RunEnd end);
    void PowerCyclePrompt();
    // What a run holds of the system (no sleep, the shutdown reason) and gives back.
    void ReleaseSystem();
    void UpdateShutdownBlock();
    // The close guard of the close box, Alt+F4, Exit and Esc: each ends the dialog alike.
    void GuardClose();
    void CloseNow();
    bool CloseWaits();

    bool m_bShutdownBlocked = false;
};

class CAboutDlg : public ui::CDialogEx {
public:
    explicit CAboutDlg(ui::CDialogEx* parent = nullptr);
};
