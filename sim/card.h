// One emulated channel: the card's driver as its filter answers it. It owns all of its
// state (flash, running firmware, device state, faults, open handles, requests in
// flight and the driver thread that completes pending ones), behind its own lock.
#pragma once

#include "boot.h"
#include "description.h"
#include "faults.h"
#include "journal.h"
#include "nor_flash.h"
#include "request.h"
#include "sim.h"
#include "status.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace sim {

class Card {
public:
    // `kept`: what the card ran when the last program left it (see running_state.h);
    // without it the card boots from its flash.
    Card(ChannelConfig config, NorFlash flash, std::optional<Firmware> kept,
         RequestJournal& journal);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const ChannelConfig& Config() const { return m_config; }
    // Still in the registry: not vanished and not shut down.
    bool Present();
    bool Enabled();

    // Opens the filter under the platform's handle value; returns 0 or the error.
    DWORD Open(uint64_t handle, DWORD access, DWORD shareMode, bool overlapped);
    // Requests of the handle that have not completed are cancelled; one the driver's
    // thread is working on is waited for, so nothing writes to the caller's OVERLAPPED
    // once the handle is closed.
    void Close(uint64_t handle);

    enum class Answer { Done, Pending };
    // One IOCTL on an open handle. Done: `outcome` holds the result. Pending: the
    // request completes later through `overlapped` (already marked pending).
    Answer Submit(uint64_t handle, DWORD code, const void* in, DWORD inLength, void* out,
                  DWORD outLength, os::OVERLAPPED* overlapped, Outcome* outcome);
    // The handle's own signal, which Windows gives a file handle when one of its
    // requests sent without an event completes, and clears when a request is sent.
    void SignalHandle(uint64_t handle);
    // Blocks until the handle is signalled: a wait on the handle, as GetOverlappedResult
    // makes for an OVERLAPPED without event. It ends at no completion of a request that
    // was sent with an event.
    void WaitForHandleSignal(uint64_t handle);
    // CancelIoEx: the handle's requests that wait (all, or the one of `overlapped`)
    // complete as cancelled; one the driver's thread is working on completes as it
    // would. False when no such request is outstanding.
    bool CancelRequests(uint64_t handle, const os::OVERLAPPED* overlapped);

    // The device installer's disable or enable.
    struct Change {
        DWORD error = 0;
        DWORD installFlags = 0; // DI_NEEDREBOOT or DI_NEEDRESTART when it did not happen
    };
    // `parent` is the parent window of the set the change was asked through.
    Change ChangeState(bool enable, os::HWND parent);
    // Whether a SetupAPI call of a state change on this device meets a fault (counted
    // as one request of `op`).
    bool SetupCallFails(Op op);

    // Takes the channel out of the platform for good: outstanding requests complete
    // with an error, the driver thread ends, the image is written back. Afterwards the
    // card answers nothing and never touches its image file again.
    void Shutdown();

    ChannelState Inspect();
    // What the timing model has charged so far, in seconds.
    double ChargedSeconds();
    std::vector<uint8_t> Peek(uint32_t address, uint32_t length);
    bool Poke(uint32_t address, const std::vector<uint8_t>& bytes);
    void Reboot();
    // Writes what the card runs beside its image, for the next program run; true when
    // written or when the card has no image to keep it beside.
    bool KeepRunning();
    // New fault rules from now on; the request counts start again.
    void SetFaults(std::vector<FaultRule> rules, uint32_t seed);
    // The channel goes away now, its outstanding requests failing.
    void Unplug();
    // The power cut at the request of this index, counted from 0 from now on.
    void ArmPowerCut(uint64_t requestIndex);
    // False when the power was not cut.
    bool PowerOn();
    // Power off and on now, cut or not: requests under way fail, handles die, and the
    // card comes back present and enabled, booted from its flash. False once shut down.
    bool PowerCycle();
    // A driver package installed over the channel's driver: from now on the channel
    // reports this driver version.
    void InstallDriver(uint8_t major, uint8_t minor, uint16_t build);

private:
    // A request that did not complete at once.
    struct Irp {
        uint64_t handle = 0;
        os::OVERLAPPED* overlapped = nullptr; // null: a caller blocked in Submit
        os::HANDLE event = nullptr;           // the OVERLAPPED's event when it was sent
        Request request;                      // its buffers are the caller's: not used once pending
        std::vector<uint8_t> data;            // a write's bytes, or a read's until it completes
        uint8_t* result = nullptr;            // a GET's value buffer, filled when it completes
        std::optional<FaultKind> fault;
        std::chrono::steady_clock::time_point arrived; // when the card received it
        bool done = false;
        Outcome outcome;
    };
    struct OpenHandle {
        DWORD access;
        DWORD shareMode;
        bool overlapped;
        bool signalled = false;
    };

    // Whether a request of `op` on an overlapped handle completes later.
    bool Pends(Op op) const;
    Outcome Execute(Op op, const Request& r, const uint8_t* writeData,
                    std::optional<FaultKind> fault);
    Outcome ReturnValue(const void* value, uint32_t size, const Request& r,
                        std::optional<FaultKind> fault);
    std::chrono::microseconds Duration(Op op, const Request& r, const Outcome& outcome) const;
    // Holds the card busy for the time the timing model charged, on the card's own
    // clock (see m_busyUntil); returns without the lock.
    void Busy(std::unique_lock<std::mutex>& lock, std::chrono::microseconds busy,
              std::chrono::steady_clock::time_point arrived);
    void Finish(Irp& irp, const Outcome& outcome);
    // Completes the queued and hung requests of one handle (only the one of
    // `overlapped` when given), or of all, with `error`. True when one was found.
    bool Cancel(std::optional<uint64_t> handle, DWORD error,
                const os::OVERLAPPED* overlapped = nullptr);
    std::shared_ptr<Irp> Pend(uint64_t handle, os::OVERLAPPED* overlapped, const Request& r,
                              std::optional<FaultKind> fault);
    void FlipBit(uint8_t* data, uint32_t length);
    Firmware BootNow() const;
    // Boots from the flash and keeps what it booted.
    void BootAndKeep();
    // Power is back: present, enabled, old handles dead, booted from the flash.
    void PowerBack();
    // Counts one request towards an armed power cut; true when it meets the cut.
    bool PowerFails();
    // The cut itself, during `r` when it is a flash request (null otherwise).
    void CutPower(const Request* r);
    void Vanish();
    // Whether the flash lives in a file (and its running state beside it), not in
    // memory only.
    bool HasImageFile() const { return m_config.hasFlash && !m_config.flashImage.empty(); }
    void WriteBackIfIdle();
    void DriverLoop();
    void Record(const Request& r, bool ok);

    const ChannelConfig m_config;
    RequestJournal& m_journal;

    std::mutex m_mutex;
    std::condition_variable m_changed; // a request completed or the card's state moved
    std::condition_variable m_work;    // the driver thread has something to do
    NorFlash m_flash;
    Firmware m_running;
    uint8_t m_driverMajor;
    uint8_t m_driverMinor;
    uint16_t m_driverBuild;
    FaultInjector m_faults;
    bool m_enabled = true;
    bool m_vanished = false;
    bool m_shutDown = false;
    bool m_dirty = false; // flash differs from the image file
    os::HWND m_installerParent = nullptr;
    std::optional<uint64_t> m_cutCountdown; // requests still to come before the power cut
    bool m_powerCut = false;
    std::map<uint64_t, OpenHandle> m_handles;
    std::set<uint64_t> m_deadHandles;         // opened before a power cut, not yet closed
    std::deque<std::shared_ptr<Irp>> m_queue; // pending, waiting for the driver thread
    std::vector<std::shared_ptr<Irp>> m_hung; // pending until the channel goes away
    std::shared_ptr<Irp> m_inFlight;          // the one the driver thread works on
    std::chrono::microseconds m_charged{0};   // the timing model's time, summed
    // The card's clock: a timed request begins when the card receives it or when the
    // one before it ends, whichever is later, and ends its charged time after that.
    // The sleep that waits for the end wakes late by the host's timer slack and wake-up
    // latency; that lateness (m_wokeLate, in nanoseconds) is not the chip's, so the next
    // request on an open handle counts as received that much earlier, never before the
    // last one ended.
    std::chrono::steady_clock::time_point m_busyUntil;
    std::atomic<int64_t> m_wokeLate{0};
    std::thread m_driver;
};

} // namespace sim
