/*
 * Answers opens, IOCTLs and device state changes for one emulated channel, with its state behind
 * one mutex. Submit decodes a request, lets an armed power cut and then the fault rules act on it,
 * and either runs Execute in the caller's thread or queues an Irp for DriverLoop. Hung requests
 * wait in a list of their own until Cancel takes them, and every Irp ends in Finish, which records
 * it and wakes the waiters. Changes to the flash set m_dirty; the image file is written once no
 * handle is open, or at Shutdown.
 */
#include "card.h"

#include "device/qvcap_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sim {
namespace {

// A typical SPI NOR chip: what the timing model charges per byte.
constexpr double kEraseBytesPerSecond = 400.0 * 1024;
constexpr double kProgramBytesPerSecond = 1.5 * 1024 * 1024;
constexpr double kReadBytesPerSecond = 50.0 * 1024 * 1024;

// Checks one direction only, whether a share mode admits the access asked for; Open calls it both
// ways.
bool ShareAllows(DWORD shareMode, DWORD access) {
    return (!(access & os::GENERIC_READ) || (shareMode & os::FILE_SHARE_READ)) &&
           (!(access & os::GENERIC_WRITE) || (shareMode & FILE_SHARE_WRITE));
}

} // namespace

double TimedReadSeconds(uint64_t bytes) {
    return static_cast<double>(bytes) / kReadBytesPerSecond;
}

// BootNow runs in the initialiser list and reads m_config and m_flash, so the class must keep
// declaring both before m_running.
Card::Card(ChannelConfig config, NorFlash flash, std::optional<Firmware> kept,
           RequestJournal& journal)
    : m_config(std::move(config)), m_journal(journal), m_flash(std::move(flash)),
      m_running(kept ? *kept : BootNow()), m_driverMajor(m_config.driverMajor),
      m_driverMinor(m_config.driverMinor), m_driverBuild(m_config.driverBuild),
      m_faults(m_config.faults, m_config.seed) {}

// Shutdown joins the driver thread; destroying a std::thread that is still joinable would end the
// program.
Card::~Card() {
    Shutdown();
}

Firmware Card::BootNow() const {
    return Boot(m_flash, m_config.productId, m_config.hardwareVariant,
                Firmware{m_config.firmwareMajor, m_config.firmwareMinor, BootSource::Configured});
}

void Card::BootAndKeep() {
    m_running = BootNow();
    KeepRunning();
}

bool Card::KeepRunning() {
    // Once shut down the image and its state may belong to a new description's card.
    if (m_shutDown || !HasImageFile())
        return true;
    return SaveRunningState(m_config, m_running);
}

// With pending set to anything but None, erases and writes complete later; the queries, reads and
// reload listed here do so only with All. Other requests, such as SetSupport, are answered at
// once.
bool Card::Pends(Op op) const {
    switch (op) {
    case Op::Erase:
    case Op::Write:
        return m_config.pending != PendMode::None;
    case Op::Info:
    case Op::FlashInfo:
    case Op::InstanceId:
    case Op::Read:
    case Op::Reload:
        return m_config.pending == PendMode::All;
    default:
        return false;
    }
}

bool Card::Present() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_vanished && !m_shutDown;
}

bool Card::Enabled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enabled;
}

void Card::Record(const Request& r, bool ok) {
    m_journal.Record(m_config.number, r.op, r.address, r.length, ok);
}

DWORD Card::Open(uint64_t handle, DWORD access, DWORD shareMode, bool overlapped) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown)
        return os::ERROR_FILE_NOT_FOUND;
    // A lambda, so that each way out passes the one Record below. The attempt is also counted
    // once: by Tally where the fault rules are not asked, by Next where they are.
    DWORD error = [&]() -> DWORD {
        if (m_vanished) {
            m_faults.Tally(Op::Open);
            return os::ERROR_FILE_NOT_FOUND;
        }
        if (PowerFails()) {
            m_faults.Tally(Op::Open);
            CutPower(nullptr);
            return os::ERROR_FILE_NOT_FOUND;
        }
        std::optional<FaultKind> fault = m_faults.Next(Op::Open);
        if (fault == FaultKind::Fail)
            return os::ERROR_GEN_FAILURE;
        if (fault == FaultKind::Vanish) {
            Vanish();
            return os::ERROR_FILE_NOT_FOUND;
        }
        if (!m_enabled)
            return os::ERROR_FILE_NOT_FOUND; // a disabled device has no filter to open
        // Both sides must agree. If the first handle reads and writes but shares only reading, a
        // second that asks to read and shares only reading passes the first test and fails the
        // second, because it does not share the writing already under way.
        for (const auto& [other, open] : m_handles)
            if (!ShareAllows(open.shareMode, access) || !ShareAllows(shareMode, open.access))
                return os::ERROR_SHARING_VIOLATION;
        m_handles.emplace(handle, OpenHandle{access, shareMode, overlapped});
        // Whatever came before the opening was no one's follow-up request.
        m_wokeLate.store(0, std::memory_order_relaxed);
        return 0;
    }();
    Request open;
    open.op = Op::Open;
    Record(open, error == 0);
    return error;
}

void Card::Close(uint64_t handle) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool open = m_handles.erase(handle) == 1;
    if (!open && m_deadHandles.count(handle) == 0)
        return;
    // A dead handle has nothing left to cancel: its queued and hung requests were completed when
    // the power went.
    if (open)
        Cancel(handle, ERROR_OPERATION_ABORTED);
    // Dead or not, a request the driver's thread works on still writes to the
    // caller's OVERLAPPED when it ends (on a dead handle, as failed).
    m_changed.wait(lock, [&] { return !m_inFlight || m_inFlight->handle != handle; });
    // Forgotten only after the wait, since DriverLoop looks the handle up here to fail a request
    // that outlived a power cycle. The write-back comes last so that the image includes what the
    // awaited request changed.
    m_deadHandles.erase(handle);
    WriteBackIfIdle();
}

Card::Answer Card::Submit(uint64_t handle, DWORD code, const void* in, DWORD inLength, void* out,
                          DWORD outLength, os::OVERLAPPED* overlapped, Outcome* outcome) {
    // Taken before the lock, so that time spent waiting for the mutex is not added to the chip's
    // time.
    const auto arrived = m_config.timing ? std::chrono::steady_clock::now()
                                         : std::chrono::steady_clock::time_point();
    Request r = DecodeRequest(code, in, inLength, out, outLength);
    std::unique_lock<std::mutex> lock(m_mutex);
    auto open = m_handles.find(handle);
    // Answered before anything is counted or recorded. A handle that died with the power is told
    // apart from one that was never opened or is already closed.
    if (m_shutDown || open == m_handles.end()) {
        *outcome = {m_shutDown || m_deadHandles.count(handle) ? os::ERROR_DEVICE_NOT_CONNECTED
                                                              : os::ERROR_INVALID_HANDLE};
        return Answer::Done;
    }
    bool async = open->second.overlapped;
    open->second.signalled = false;
    auto answer = [&](Outcome o) {
        Record(r, o.error == 0);
        *outcome = o;
        return Answer::Done;
    };
    // On a handle opened for overlapped I/O a request without OVERLAPPED could
    // never be waited for.
    if (async && overlapped == nullptr)
        return answer({os::ERROR_INVALID_PARAMETER});
    if (m_vanished) {
        if (r.op)
            m_faults.Tally(*r.op);
        return answer({os::ERROR_DEVICE_NOT_CONNECTED});
    }
    if (PowerFails()) {
        if (r.op)
            m_faults.Tally(*r.op);
        // Only a request the card would have carried out may leave a partial erase or write
        // behind. One that is malformed or out of range still triggers the cut, but the flash
        // stays as it was. Where r.address is set, r.length must be set too.
        bool valid = r.op && r.error == 0 && !m_config.otherMaker &&
                     (!r.address || m_flash.Contains(*r.address, *r.length));
        CutPower(valid ? &r : nullptr);
        return answer({os::ERROR_DEVICE_NOT_CONNECTED});
    }
    // Drawn before the request is validated, so a request refused further down still counts
    // towards the fault rules.
    std::optional<FaultKind> fault = r.op ? m_faults.Next(*r.op) : std::nullopt;
    if (fault == FaultKind::Vanish) {
        Vanish();
        return answer({os::ERROR_DEVICE_NOT_CONNECTED});
    }
    if (fault == FaultKind::Hang) {
        std::shared_ptr<Irp> irp = Pend(handle, async ? overlapped : nullptr, r, fault);
        // Held by both the list and this frame: Cancel drops the list's share, and a blocked
        // caller still has to read `done` and `outcome` afterwards. The wait releases the mutex,
        // which lets another thread close the handle or unplug the card.
        m_hung.push_back(irp);
        if (async)
            return Answer::Pending;
        // A synchronous handle blocks its caller, as Windows would, until the
        // channel goes away or the handle is closed under it.
        m_changed.wait(lock, [&] { return irp->done; });
        *outcome = irp->outcome;
        return Answer::Done;
    }

    // Past this check r.op is used without a test, so DecodeRequest must report an error whenever
    // it leaves the op empty.
    DWORD error = m_config.otherMaker ? os::ERROR_SET_NOT_FOUND : r.error;
    if (error == 0 && r.address && !m_flash.Contains(*r.address, *r.length))
        error = os::ERROR_INVALID_PARAMETER;
    if (error != 0)
        return answer({error});

    if (async && Pends(*r.op)) {
        std::shared_ptr<Irp> irp = Pend(handle, overlapped, r, fault);
        irp->arrived = arrived;
        if (r.op == Op::Write) {
            // Copied now, because the Irp keeps no pointer to the caller's bytes and the write
            // happens after Submit has returned.
            irp->data.assign(r.value, r.value + *r.length);
        } else if (r.out != nullptr) {
            // As buffered I/O does: the driver fills a buffer of its own, and the
            // caller's receives the value when the request completes.
            irp->data.resize(r.outLength);
            irp->result = r.out;
        }
        m_queue.push_back(irp);
        // The thread starts with the first request that pends. It needs the mutex held here, so it
        // cannot look at the queue before the request is in it.
        if (!m_driver.joinable())
            m_driver = std::thread(&Card::DriverLoop, this);
        m_work.notify_one();
        return Answer::Pending;
    }

    // Here the work is done first and its time spent afterwards, the reverse of DriverLoop. Busy
    // gives up the lock, so nothing below it may touch the card's state.
    Outcome o = Execute(*r.op, r, r.value, fault);
    Record(r, o.error == 0);
    Busy(lock, Duration(*r.op, r, o), arrived);
    *outcome = o;
    return Answer::Done;
}

std::shared_ptr<Card::Irp> Card::Pend(uint64_t handle, os::OVERLAPPED* overlapped, const Request& r,
                                      std::optional<FaultKind> fault) {
    auto irp = std::make_shared<Irp>();
    irp->handle = handle;
    irp->overlapped = overlapped;
    // Read once, so the request completes with the event it was sent with even if the caller's
    // OVERLAPPED changes later.
    irp->event = overlapped != nullptr ? overlapped->hEvent : nullptr;
    irp->request = r;
    irp->request.out = nullptr; // the caller's buffers are not ours to keep
    irp->request.value = nullptr;
    irp->fault = fault;
    return irp;
}

// Carries out a request that Submit has already validated, with m_mutex held. Address, length and
// buffers are not checked again, so a new caller must do that first.
Outcome Card::Execute(Op op, const Request& r, const uint8_t* writeData,
                      std::optional<FaultKind> fault) {
    if (fault == FaultKind::Fail)
        return {os::ERROR_GEN_FAILURE};
    // A lie reports success and the full byte count but leaves out the erase, write or reload. The
    // other requests are answered as if there were no fault.
    bool lie = fault == FaultKind::Lie;
    switch (op) {
    case Op::SetSupport:
        // A driver may answer the query as a GET without buffer: "more data".
        return {fault == FaultKind::Short ? os::ERROR_MORE_DATA : os::ERROR_SUCCESS};
    case Op::Info: {
        QVCAP_DEVICE_INFO info{};
        info.ProductId = m_config.productId;
        info.HardwareRev = m_config.hardwareRev;
        info.HardwareVariant = m_config.hardwareVariant;
        info.FirmwareMinor = m_running.minor;
        info.FirmwareMajor = m_running.major;
        info.DriverBuild = m_driverBuild;
        // The major number goes in the high byte: 2.5 becomes 0x0205.
        info.DriverVersion = static_cast<uint16_t>(m_driverMajor << 8 | m_driverMinor);
        std::memcpy(info.DeviceName, m_config.deviceName.data(), m_config.deviceName.size());
        info.BoardIndex = m_config.boardIndex;
        info.ChannelIndex = m_config.channelIndex;
        return ReturnValue(&info, sizeof info, r, fault);
    }
    case Op::InstanceId: {
        uint8_t id[QVCAP_INSTANCE_ID_BYTES] = {};
        // Each UTF-16 unit is stored low byte first: the unit 0x0041 at index 3 puts 0x41 in id[6]
        // and 0 in id[7]. The bound stops before a pair that would not fit whole, and the rest
        // stays zero.
        for (size_t i = 0; i < m_config.instanceId.size() && 2 * i + 1 < sizeof id; ++i) {
            id[2 * i] = static_cast<uint8_t>(m_config.instanceId[i]);
            id[2 * i + 1] = static_cast<uint8_t>(m_config.instanceId[i] >> 8);
        }
        return ReturnValue(id, sizeof id, r, fault);
    }
    case Op::FlashInfo: {
        QVCAP_FLASH_INFO info{};
        info.FlashBaseAddress = m_flash.Base();
        return ReturnValue(&info, sizeof info, r, fault);
    }
    case Op::Erase:
        if (!lie) {
            m_flash.Erase(*r.address, *r.length);
            m_dirty = true;
        }
        // The count is the size of the range structure passed in, not of the flash erased, which
        // is why Duration works out an erase's length for itself.
        return {os::ERROR_SUCCESS, sizeof(QVCAP_ERASE_RANGE)};
    case Op::Read: {
        // A short read of 9 bytes delivers and reports 4; the rest of the buffer is not written.
        uint32_t n = fault == FaultKind::Short ? *r.length / 2 : *r.length;
        m_flash.Read(*r.address, r.out, n);
        if (fault == FaultKind::Flip)
            FlipBit(r.out, n);
        return {os::ERROR_SUCCESS, n};
    }
    case Op::Write:
        if (!lie) {
            m_flash.Program(*r.address, writeData, *r.length);
            m_dirty = true;
        }
        return {os::ERROR_SUCCESS, *r.length};
    case Op::Reload:
        if (!lie)
            BootAndKeep();
        return {os::ERROR_SUCCESS, sizeof(uint32_t)};
    case Op::Open:
    case Op::Disable:
    case Op::Enable:
    case Op::ClassDevs:
    case Op::SetParams:
    case Op::GetParams:
        break;
    }
    return {ERROR_INVALID_FUNCTION};
}

// Copies a fixed-size answer to r.out, which must have room for `size` bytes. A short answer
// copies and reports half, so 20 bytes become 10. A flipped bit changes the data but not the count
// or the success code.
Outcome Card::ReturnValue(const void* value, uint32_t size, const Request& r,
                          std::optional<FaultKind> fault) {
    uint32_t n = fault == FaultKind::Short ? size / 2 : size;
    std::memcpy(r.out, value, n);
    if (fault == FaultKind::Flip)
        FlipBit(r.out, n);
    return {os::ERROR_SUCCESS, n};
}

void Card::FlipBit(uint8_t* data, uint32_t length) {
    if (length == 0)
        return;
    // A draw of 19 flips bit 3 of byte 2, with mask 0x08. An empty buffer returns above without
    // using up a draw.
    uint32_t bit = m_faults.Draw(length * 8);
    data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

// Failed requests cost nothing, and neither do those that are not an erase, write or read. The
// result is cut to whole microseconds: an erase spanning 65536 bytes at 409600 bytes a second
// takes 160000.
std::chrono::microseconds Card::Duration(Op op, const Request& r, const Outcome& outcome) const {
    if (!m_config.timing || outcome.error != 0)
        return std::chrono::microseconds(0);
    double bytes = 0, rate = 1;
    if (op == Op::Erase) {
        // Charged by the sectors the range touches, as whole sectors are erased however short the
        // range is.
        bytes = m_flash.SectorSpan(*r.address, *r.length).length;
        rate = kEraseBytesPerSecond;
    } else if (op == Op::Write) {
        bytes = outcome.bytes;
        rate = kProgramBytesPerSecond;
    } else if (op == Op::Read) {
        bytes = outcome.bytes;
        rate = kReadBytesPerSecond;
    }
    return std::chrono::microseconds(static_cast<int64_t>(bytes * 1e6 / rate));
}

void Card::Busy(std::unique_lock<std::mutex>& lock, std::chrono::microseconds busy,
                std::chrono::steady_clock::time_point arrived) {
    using namespace std::chrono;
    if (busy.count() == 0) {
        lock.unlock();
        return;
    }
    m_charged += busy;
    // Taken and cleared in one step, so a late wake-up is credited to one request only.
    nanoseconds late(m_wokeLate.exchange(0, std::memory_order_relaxed));
    // If the last request ended at 1000 us, its sleeper woke 60 us late and the next request of
    // 500 us arrives at 1070, it counts as begun at 1010 and ends at 1510. The max keeps the
    // credit from reaching back before 1000.
    m_busyUntil = std::max(arrived - late, m_busyUntil) + busy;
    // Copied under the lock, since another request may move m_busyUntil while this thread sleeps.
    const steady_clock::time_point end = m_busyUntil;
    lock.unlock();
    // A wait shorter than the host sleeps well is not slept: a header read is charged
    // 3 us, and a sleep that long wakes some 60 us late. The card's clock still holds
    // its next request until the time has passed, so none of the chip's time is lost.
    constexpr microseconds kShortestSleep(100);
    if (end - steady_clock::now() < kShortestSleep)
        return;
    std::this_thread::sleep_until(end);
    // Written without the mutex, which is why m_wokeLate is atomic.
    m_wokeLate.store(duration_cast<nanoseconds>(steady_clock::now() - end).count(),
                     std::memory_order_relaxed);
}

double Card::ChargedSeconds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::duration<double>(m_charged).count();
}

// Completes pending requests one at a time, in the order they were sent. The lock is held except
// while waiting for work and while Busy lets the chip's time pass.
void Card::DriverLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return m_shutDown || !m_queue.empty(); });
        if (m_shutDown)
            return; // Shutdown has completed whatever was queued
        // Out of the queue, the request is beyond Cancel's reach, and m_inFlight lets Close wait
        // for it. Only this thread changes m_inFlight, so the reference below stays good while the
        // lock is released.
        m_inFlight = std::move(m_queue.front());
        m_queue.pop_front();
        Irp& irp = *m_inFlight;
        // The time is charged before the outcome is known, as for a full success. A pending
        // request that then fails or comes up short has still cost its full length.
        Busy(lock,
             Duration(*irp.request.op, irp.request,
                      Outcome{os::ERROR_SUCCESS, irp.request.length.value_or(0)}),
             irp.arrived);
        lock.lock();
        if (irp.result != nullptr)
            irp.request.out = irp.data.data();
        // A power cycle while the card worked on it: the handle died with the power.
        Outcome o = m_vanished || m_shutDown || m_deadHandles.count(irp.handle)
                        ? Outcome{os::ERROR_DEVICE_NOT_CONNECTED}
                        : Execute(*irp.request.op, irp.request, irp.data.data(), irp.fault);
        // Emptied so that Close, woken by Finish, no longer sees its handle's request in flight;
        // `done` keeps the Irp alive until then.
        std::shared_ptr<Irp> done = std::move(m_inFlight);
        // Copied before Finish signals completion, as the caller may read or release the buffer
        // from that moment on. A failed request leaves the buffer untouched.
        if (done->result != nullptr && o.error == 0)
            std::memcpy(done->result, done->data.data(), o.bytes);
        Finish(*done, o);
    }
}

// Completes an Irp with m_mutex held. `done` and `outcome` serve a caller blocked in Submit,
// CompletePending one that passed an OVERLAPPED. Without an event the handle itself is signalled,
// if it is still open: Close removes it before cancelling.
void Card::Finish(Irp& irp, const Outcome& outcome) {
    irp.done = true;
    irp.outcome = outcome;
    Record(irp.request, outcome.error == 0);
    if (irp.overlapped != nullptr)
        CompletePending(irp.overlapped, outcome, irp.event);
    if (irp.event == nullptr) {
        auto open = m_handles.find(irp.handle);
        if (open != m_handles.end())
            open->second.signalled = true;
    }
    m_changed.notify_all();
}

// Without a handle it takes the requests of all handles. The one in flight is in neither list and
// is left for DriverLoop to finish. Each Irp leaves its list before Finish runs, so none completes
// twice.
bool Card::Cancel(std::optional<uint64_t> handle, DWORD error, const os::OVERLAPPED* overlapped) {
    bool found = false;
    auto take = [&](auto& list) {
        for (auto it = list.begin(); it != list.end();) {
            if ((handle && (*it)->handle != *handle) ||
                (overlapped && (*it)->overlapped != overlapped)) {
                ++it;
                continue;
            }
            std::shared_ptr<Irp> irp = std::move(*it);
            it = list.erase(it);
            Finish(*irp, Outcome{error});
            found = true;
        }
    };
    take(m_queue);
    take(m_hung);
    return found;
}

bool Card::CancelRequests(uint64_t handle, const os::OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up separately because Cancel does not see the request in flight.
    bool working = m_inFlight && m_inFlight->handle == handle &&
                   (overlapped == nullptr || m_inFlight->overlapped == overlapped);
    return Cancel(handle, ERROR_OPERATION_ABORTED, overlapped) || working;
}

void Card::SignalHandle(uint64_t handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto open = m_handles.find(handle);
    if (open != m_handles.end())
        open->second.signalled = true;
    m_changed.notify_all();
}

// Waiting does not clear the signal; the next Submit on the handle does.
void Card::WaitForHandleSignal(uint64_t handle) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] {
        auto open = m_handles.find(handle);
        return open != m_handles.end() && open->second.signalled;
    });
}

// Armed with 2, it lets two requests pass (2 to 1, 1 to 0) and cuts at the third. The countdown is
// then dropped, so the cut strikes once. Callers ask only after finding the card present, so
// requests to a vanished card do not count.
bool Card::PowerFails() {
    if (!m_cutCountdown)
        return false;
    if (*m_cutCountdown > 0) {
        --*m_cutCountdown;
        return false;
    }
    m_cutCountdown.reset();
    return true;
}

void Card::CutPower(const Request* r) {
    if (r != nullptr && (r->op == Op::Erase || r->op == Op::Write) && *r->length > 0) {
        // The chip stops where the power left it: an erase walks its sectors from
        // the first, a write its bytes from the first.
        if (r->op == Op::Erase) {
            NorFlash::Span s = m_flash.SectorSpan(*r->address, *r->length);
            uint32_t done = m_faults.Draw(s.length);
            std::vector<uint8_t> erased(done, 0xFF);
            // Span positions are offsets into the flash while Store takes an address, hence the
            // added base.
            m_flash.Store(m_flash.Base() + s.first, erased.data(), done);
        } else {
            m_flash.Program(*r->address, r->value, m_faults.Draw(*r->length));
        }
        m_dirty = true;
    }
    // Sets a cut apart from an unplugging: PowerOn brings back only a card whose power was cut.
    m_powerCut = true;
    // A card that lost power must not resume its old firmware in the next program run; without the
    // kept state it boots from its flash.
    if (HasImageFile())
        ForgetRunningState(m_config);
    Vanish();
}

// An armed power cut is not part of the injector and stays armed.
void Card::SetFaults(std::vector<FaultRule> rules, uint32_t seed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = FaultInjector(std::move(rules), seed);
}

void Card::Unplug() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown || m_vanished)
        return;
    Vanish();
    m_changed.notify_all();
}

void Card::ArmPowerCut(uint64_t requestIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cutCountdown = requestIndex;
}

bool Card::PowerOn() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown || !m_powerCut)
        return false;
    PowerBack();
    return true;
}

bool Card::PowerCycle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown)
        return false;
    // Unlike in PowerOn, the card may still be working here, so its waiting requests have to be
    // failed first. One in flight fails when DriverLoop finds its handle dead.
    Cancel(std::nullopt, os::ERROR_DEVICE_NOT_CONNECTED);
    PowerBack();
    return true;
}

void Card::PowerBack() {
    m_powerCut = false;
    m_vanished = false;
    m_enabled = true;
    // Moved rather than dropped, so that Submit can answer "not connected" and Close still waits
    // for a request in flight. With m_handles empty, the write-back below can go ahead before the
    // callers have closed their handles.
    for (const auto& [handle, open] : m_handles)
        m_deadHandles.insert(handle);
    m_handles.clear();
    BootAndKeep();
    m_changed.notify_all();
    WriteBackIfIdle();
}

// Open handles stay in m_handles, so a changed image is written only when the last of them is
// closed.
void Card::Vanish() {
    m_vanished = true;
    Cancel(std::nullopt, os::ERROR_DEVICE_NOT_CONNECTED);
    WriteBackIfIdle();
}

// A failed save leaves m_dirty set, and the next call tries again. Dead handles do not hold the
// write-back up.
void Card::WriteBackIfIdle() {
    if (m_dirty && m_handles.empty() && !m_shutDown && HasImageFile() &&
        SaveFlashImage(m_config.flashImage, m_flash.Bytes()))
        m_dirty = false;
}

bool Card::SetupCallFails(Op op) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown || m_vanished)
        return false;
    // Any other fault drawn here is counted but has no effect. The call does not count towards an
    // armed power cut.
    return m_faults.Next(op) == FaultKind::Fail;
}

Card::Change Card::ChangeState(bool enable, os::HWND parent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutDown)
        return {os::ERROR_NO_SUCH_DEVINST};
    // Kept even when the change fails, for Inspect to report.
    m_installerParent = parent;
    Op op = enable ? Op::Enable : Op::Disable;
    Change change = [&]() -> Change {
        if (m_vanished) {
            m_faults.Tally(op);
            return {os::ERROR_NO_SUCH_DEVINST};
        }
        if (PowerFails()) {
            m_faults.Tally(op);
            CutPower(nullptr);
            return {os::ERROR_NO_SUCH_DEVINST};
        }
        std::optional<FaultKind> fault = m_faults.Next(op);
        if (fault == FaultKind::Fail)
            return {os::ERROR_GEN_FAILURE};
        if (fault == FaultKind::Vanish) {
            Vanish();
            return {os::ERROR_NO_SUCH_DEVINST};
        }
        // Windows cannot stop a device that someone holds open: the installer
        // then reports success and asks for a reboot. A lying card does so always.
        if (fault == FaultKind::Lie || (!enable && !m_handles.empty()))
            return {os::ERROR_SUCCESS, os::DI_NEEDREBOOT};
        if (fault == FaultKind::Restart)
            return {os::ERROR_SUCCESS, os::DI_NEEDRESTART};
        m_enabled = enable;
        return {};
    }();
    // A change that only asks for a reboot or restart is recorded as successful, since its error
    // is 0, although m_enabled has not moved.
    Request request;
    request.op = op;
    Record(request, change.error == 0);
    m_changed.notify_all();
    WriteBackIfIdle();
    return change;
}

// The inner block ends before the join because DriverLoop needs the mutex to see m_shutDown and
// leave; joining with it held would deadlock. A request still in flight is then failed without
// reaching the flash, so the saved image stays complete.
void Card::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutDown)
            return;
        Cancel(std::nullopt, os::ERROR_DEVICE_NOT_CONNECTED);
        // The last word on the image, even with handles still open: the file may
        // belong to a new description's card from now on.
        if (m_dirty && HasImageFile())
            SaveFlashImage(m_config.flashImage, m_flash.Bytes());
        m_dirty = false;
        m_shutDown = true;
        m_work.notify_all();
        m_changed.notify_all();
    }
    if (m_driver.joinable())
        m_driver.join();
}

ChannelState Card::Inspect() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ChannelState s;
    s.present = !m_vanished && !m_shutDown;
    s.enabled = m_enabled;
    s.firmwareMajor = m_running.major;
    s.firmwareMinor = m_running.minor;
    s.bootSource = m_running.source;
    // Handles that died in a power cycle are not included.
    s.openHandles = m_handles.size();
    s.installerParent = m_installerParent;
    s.requests = m_faults.Counts();
    s.faults = m_faults.Met();
    s.hungRequests = static_cast<size_t>(std::count_if(
        m_hung.begin(), m_hung.end(), [](const std::shared_ptr<Irp>& irp) { return !irp->done; }));
    return s;
}

// Reads past the request path: no fault, journal entry or charged time. A range that is empty or
// outside the flash gives an empty result.
std::vector<uint8_t> Card::Peek(uint32_t address, uint32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (length == 0 || !m_flash.Contains(address, length))
        return {};
    std::vector<uint8_t> bytes(length);
    m_flash.Read(address, bytes.data(), length);
    return bytes;
}

bool Card::Poke(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The size is tested before it is narrowed: 0x100000001 bytes would turn into 1 and pass the
    // range check.
    if (m_shutDown || bytes.empty() || bytes.size() > UINT32_MAX ||
        !m_flash.Contains(address, static_cast<uint32_t>(bytes.size())))
        return false;
    m_flash.Store(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
    m_dirty = true;
    WriteBackIfIdle();
    return true;
}

// Handles stay open and requests carry on, unlike in PowerCycle.
void Card::Reboot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    BootAndKeep();
}

void Card::InstallDriver(uint8_t major, uint8_t minor, uint16_t build) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_driverMajor = major;
    m_driverMinor = minor;
    m_driverBuild = build;
}

} // namespace sim
