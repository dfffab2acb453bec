// Seeded fault injection: every kind of fault on the requests it applies to, the
// occurrence rules, and that a seed replays its faults.
#include "sim_support.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <thread>

using namespace simtest;

namespace {

// Loads simulated channels with fault rules such as "read:fail@2", sends them requests through the
// os:: calls, and checks both the reply and what is left in the flash, the enabled state and the
// device paths. Faults that answer at once are rows of a table, run one by one on a fresh channel
// 0. Hangs need a request that stays open, so those tests hold an Outstanding object and end it by
// cancel, close, reset, power loss or removal. Rules count requests, so the order of calls within
// a test decides which request is hit.
class SimFaults : public SimTest {};

// The record starts zeroed, so a get that fails without writing yields a version of 0 and not
// stale stack bytes. A caller that expects a failure passes `reply`; the others look only at the
// record.
QVCAP_DEVICE_INFO Info(os::HANDLE h, Reply* reply = nullptr) {
    QVCAP_DEVICE_INFO info{};
    Reply r = Get(h, KSPROPERTY_QVCAP_DEVICE_INFO, &info, sizeof info);
    if (reply)
        *reply = r;
    return info;
}

// XOR leaves a 1 for each bit that differs: 0x41 ^ 0x43 is 0x02, one bit. Only the common length
// is compared, so a missing tail adds nothing and callers have to check lengths on their own.
int BitsDiffering(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int bits = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        bits += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits;
}

// Reads the simulator's own state and not the registry's answer, so a faked reply can't fool it.
// Channel 0 must be loaded, since the result of Inspect is dereferenced directly.
bool Enabled() {
    return sim::Inspect(0)->enabled;
}

// One row: the rule text for the channel's Faults setting, whether its requests first pend and
// complete later, and the checks to run once the channel is loaded.
struct FaultCase {
    const char* faults;
    bool pending;
    std::function<void()> check;
};

// The part after @ picks the occurrence: @1 the first request of that kind, @2 the second alone,
// @* each one. Every row closes the handles it opens, because the loop that runs the table
// compares the handle count before and after.
const FaultCase kFaultCases[] = {
    {"open:fail@1", false,
     [] {
         EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
         EXPECT_EQ(os::GetLastError(), os::ERROR_GEN_FAILURE);
         os::HANDLE h = Open(0); // only the first open fails
         EXPECT_TRUE(os::IsValidHandle(h));
         os::CloseHandle(h);
     }},
    {"setsupport:fail@1", false,
     [] {
         os::HANDLE h = Open(0);
         Reply r = SetSupport(h);
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.error, os::ERROR_GEN_FAILURE);
         // The same call now works: the rule was used up by the first request and left no lasting
         // damage on the handle.
         EXPECT_TRUE(SetSupport(h).ok);
         os::CloseHandle(h);
     }},
    {"info:fail@*", false,
     [] {
         os::HANDLE h = Open(0);
         for (int i = 0; i < 3; ++i) {
             Reply r;
             Info(h, &r);
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, os::ERROR_GEN_FAILURE);
         }
         os::CloseHandle(h);
     }},
    {"flashinfo:fail@2", false,
     [] {
         os::HANDLE h = Open(0);
         QVCAP_FLASH_INFO fi;
         // Three equal gets show that @2 means exactly the second: success, failure, success.
         EXPECT_TRUE(Get(h, KSPROPERTY_QVCAP_FLASH_INFO, &fi, sizeof fi).ok);
         EXPECT_FALSE(Get(h, KSPROPERTY_QVCAP_FLASH_INFO, &fi, sizeof fi).ok);
         EXPECT_TRUE(Get(h, KSPROPERTY_QVCAP_FLASH_INFO, &fi, sizeof fi).ok);
         os::CloseHandle(h);
     }},
    {"instanceid:fail@1", false,
     [] {
         os::HANDLE h = Open(0);
         // 130 UTF-16 units make 260 bytes, the length the flip row below passes as a plain
         // number.
         char16_t id[130];
         Reply r = Get(h, KSPROPERTY_QVCAP_INSTANCE_ID, id, sizeof id);
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.bytes, 0u);
         os::CloseHandle(h);
     }},
    {"erase:fail@1", false,
     [] {
         // Erased flash reads 0xFF, so a 0x00 is planted first; if the failed erase had run after
         // all, the last check would find 0xFF.
         sim::PokeFlash(0, kBase, {0x00});
         os::HANDLE h = Open(0);
         EXPECT_EQ(Erase(h, kBase, 1).error, os::ERROR_GEN_FAILURE);
         os::CloseHandle(h);
         EXPECT_EQ(sim::PeekFlash(0, kBase, 1), std::vector<uint8_t>{0x00});
     }},
    {"erase:fail@1", true, // a pending request completes with the error
     [] {
         sim::PokeFlash(0, kBase, {0x00});
         os::HANDLE h = Open(0);
         Reply r = Erase(h, kBase, 1);
         // With pending on, the error arrives through the completion and not from the call itself,
         // so both `pended` and the final error are checked.
         EXPECT_TRUE(r.pended);
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.error, os::ERROR_GEN_FAILURE);
         os::CloseHandle(h);
         EXPECT_EQ(sim::PeekFlash(0, kBase, 1), std::vector<uint8_t>{0x00});
     }},
    {"read:fail@1", false,
     [] {
         os::HANDLE h = Open(0);
         std::vector<uint8_t> out;
         EXPECT_EQ(Read(h, kBase, 157, &out).error, os::ERROR_GEN_FAILURE);
         os::CloseHandle(h);
     }},
    {"write:fail@1", true,
     [] {
         os::HANDLE h = Open(0);
         // Zeros differ from the erased 0xFF in all eight bits, so even one byte written before
         // the failure would show up in the flash.
         Reply r = Write(h, kBase, {0x00, 0x00});
         EXPECT_TRUE(r.pended);
         EXPECT_EQ(r.error, os::ERROR_GEN_FAILURE);
         os::CloseHandle(h);
         EXPECT_EQ(sim::PeekFlash(0, kBase, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
     }},
    {"reload:fail@1", false,
     [] {
         // With this header in the upgrade area, a reload that really runs moves the reported
         // major version from 1 to 2. The version thus tells a refused reload from a completed
         // one.
         sim::PokeFlash(0, kUpgrade, Header({}));
         os::HANDLE h = Open(0);
         EXPECT_EQ(Reload(h).error, os::ERROR_GEN_FAILURE);
         EXPECT_EQ(Info(h).FirmwareMajor, 1u);
         EXPECT_TRUE(Reload(h).ok);
         EXPECT_EQ(Info(h).FirmwareMajor, 2u);
         os::CloseHandle(h);
     }},
    {"disable:fail@1", false,
     [] {
         Change c = ChangeState(sim::InstanceId(0), false);
         EXPECT_FALSE(c.ok);
         EXPECT_EQ(c.error, os::ERROR_GEN_FAILURE);
         EXPECT_TRUE(Enabled());
     }},
    {"enable:fail@1", false,
     [] {
         // Disable and enable are counted as separate requests, so this disable doesn't use up the
         // enable rule. The retry at the end shows that a failed enable leaves the channel in a
         // state that can still be enabled.
         EXPECT_TRUE(ChangeState(sim::InstanceId(0), false).ok);
         EXPECT_FALSE(ChangeState(sim::InstanceId(0), true).ok);
         EXPECT_FALSE(Enabled());
         EXPECT_TRUE(ChangeState(sim::InstanceId(0), true).ok);
         EXPECT_TRUE(Enabled());
     }},
    {"setsupport:short@1", false,
     [] {
         os::HANDLE h = Open(0);
         Reply r = SetSupport(h);
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.error, os::ERROR_MORE_DATA); // which callers count as supported
         os::CloseHandle(h);
     }},
    {"read:short@1", false,
     [] {
         // Byte i holds the value i, and 157 values fit a byte without repeating, so data shifted
         // or taken from the wrong offset would not match.
         std::vector<uint8_t> pattern(157);
         for (size_t i = 0; i < pattern.size(); ++i)
             pattern[i] = uint8_t(i);
         sim::PokeFlash(0, kUpgrade, pattern);
         os::HANDLE h = Open(0);
         std::vector<uint8_t> out;
         Reply r = Read(h, kUpgrade, 157, &out);
         EXPECT_TRUE(r.ok);
         // A short read returns half of what was asked for, rounded down: 157 / 2 = 78. It still
         // reports success, so only the byte count gives it away.
         EXPECT_EQ(r.bytes, 78u);
         EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 78),
                   std::vector<uint8_t>(pattern.begin(), pattern.begin() + 78));
         EXPECT_EQ(out[78], 0xA5); // the rest of the buffer is not touched
         os::CloseHandle(h);
     }},
    {"info:short@1", false,
     [] {
         os::HANDLE h = Open(0);
         Reply r;
         Info(h, &r);
         // A short get succeeds too, unlike the short setsupport above; a caller has to compare
         // the byte count with the size of its record.
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(r.bytes, 112u);
         os::CloseHandle(h);
     }},
    {"read:flip@1", false,
     [] {
         os::HANDLE h = Open(0);
         std::vector<uint8_t> out;
         Reply r = Read(h, kBase, 4096, &out);
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(r.bytes, 4096u);
         // One bit out of 4096 * 8 = 32768 is changed in the reply, while the length and status
         // look normal. Nothing but a comparison of the contents can reveal it.
         EXPECT_EQ(BitsDiffering(out, sim::PeekFlash(0, kBase, 4096)), 1);
         EXPECT_TRUE(Read(h, kBase, 4096, &out).ok); // the flash itself is intact
         EXPECT_EQ(out, sim::PeekFlash(0, kBase, 4096));
         os::CloseHandle(h);
     }},
    {"instanceid:flip@*", false,
     [] {
         os::HANDLE h = Open(0);
         // Both buffers are zeroed and compared over all 260 bytes, while the identifier fills
         // just the start. A flipped bit in the padding after the text would therefore be counted
         // as well.
         std::vector<uint8_t> id(260), clean(260, 0);
         EXPECT_TRUE(Get(h, KSPROPERTY_QVCAP_INSTANCE_ID, id.data(), 260).ok);
         std::u16string expected = sim::InstanceId(0);
         std::memcpy(clean.data(), expected.data(), expected.size() * 2);
         EXPECT_EQ(BitsDiffering(id, clean), 1);
         os::CloseHandle(h);
     }},
    {"write:lie@1", false,
     [] {
         os::HANDLE h = Open(0);
         // Both values would clear bits of the erased 0xFF bytes, so finding 0xFF 0xFF afterwards
         // proves that the write was reported but not carried out.
         Reply r = Write(h, kBase, {0x00, 0x11});
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(r.bytes, 2u);
         os::CloseHandle(h);
         EXPECT_EQ(sim::PeekFlash(0, kBase, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
     }},
    {"erase:lie@1", true,
     [] {
         sim::PokeFlash(0, kBase, {0x00});
         os::HANDLE h = Open(0);
         Reply r = Erase(h, kBase, 1);
         // The lie also goes through the pending path: the request pends, completes with success,
         // and the planted 0x00 is still there.
         EXPECT_TRUE(r.pended);
         EXPECT_TRUE(r.ok);
         os::CloseHandle(h);
         EXPECT_EQ(sim::PeekFlash(0, kBase, 1), std::vector<uint8_t>{0x00});
     }},
    {"reload:lie@1", false,
     [] {
         sim::PokeFlash(0, kUpgrade, Header({}));
         os::HANDLE h = Open(0);
         // The reply says the reload worked, yet the version stays at 1; asking for the version
         // again is how a caller can find out.
         EXPECT_TRUE(Reload(h).ok);
         EXPECT_EQ(Info(h).FirmwareMajor, 1u);
         os::CloseHandle(h);
     }},
    {"disable:lie@1", false,
     [] {
         // No handle is open at this point. An open one makes a disable ask for a reboot without
         // any fault, which would hide where the answer came from.
         Change c = ChangeState(sim::InstanceId(0), false);
         EXPECT_TRUE(c.ok);
         EXPECT_TRUE(c.needsReboot);
         EXPECT_TRUE(Enabled());
     }},
    {"enable:lie@1", false,
     [] {
         // The rule names enable only, so this disable is real and asks for no reboot. The enable
         // that follows claims success with a reboot due, but the channel stays off and can't be
         // opened.
         EXPECT_FALSE(ChangeState(sim::InstanceId(0), false).needsReboot);
         Change c = ChangeState(sim::InstanceId(0), true);
         EXPECT_TRUE(c.ok);
         EXPECT_TRUE(c.needsReboot);
         EXPECT_FALSE(Enabled());
         EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
     }},
    {"read:vanish@2", false,
     [] {
         os::HANDLE h = Open(0);
         std::vector<uint8_t> out;
         // The rule waits for the second read, so this one proves that the handle worked before
         // the device went away.
         EXPECT_TRUE(Read(h, kBase, 16, &out).ok);
         EXPECT_EQ(Read(h, kBase, 16, &out).error, os::ERROR_DEVICE_NOT_CONNECTED);
         Reply r;
         Info(h, &r);
         EXPECT_EQ(r.error, os::ERROR_DEVICE_NOT_CONNECTED);
         // A handle to a vanished device still has to be closed, or the loop's handle count would
         // not match.
         os::CloseHandle(h);
         EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
         EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
         EXPECT_TRUE(WalkPaths().empty());
         EXPECT_EQ(ChangeState(sim::InstanceId(0), false).error, os::ERROR_NO_SUCH_DEVINST);
         // A vanished channel keeps its entry in the simulator, so Inspect can still be
         // dereferenced and reports it as not present.
         EXPECT_FALSE(sim::Inspect(0)->present);
     }},
    {"open:vanish@1", false,
     [] {
         // An open that makes the channel vanish reports a missing file, where open:fail reports a
         // general failure; callers can tell the two apart by the error.
         EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
         EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
         EXPECT_TRUE(WalkPaths().empty());
     }},
    {"disable:vanish@1", false,
     [] {
         EXPECT_EQ(ChangeState(sim::InstanceId(0), false).error, os::ERROR_NO_SUCH_DEVINST);
         // The rule fires on the first disable only, but its effect lasts: the enable finds no
         // device either.
         EXPECT_EQ(ChangeState(sim::InstanceId(0), true).error, os::ERROR_NO_SUCH_DEVINST);
         EXPECT_EQ(Open(0), os::INVALID_HANDLE_VALUE);
     }},
};

TEST_F(SimFaults, EveryKindOfFaultOnTheRequestsItAppliesTo) {
    for (const FaultCase& row : kFaultCases) {
        SCOPED_TRACE(std::string(row.faults) + (row.pending ? " (pending)" : ""));
        // A load per row starts the rule's count from zero, and the handle count is taken after it
        // so that only the row's own handles can change it.
        Load({Channel(0).Set("Faults", row.faults).Set("Pending", row.pending ? "1" : "0")});
        size_t before = sim::OpenDeviceHandles();
        row.check();
        EXPECT_EQ(sim::OpenDeviceHandles(), before);
        // The channel is dropped before its flash files are deleted below. If the files stayed, a
        // 0x00 planted by one row would still be there for a later row that expects 0xFF.
        sim::Reset();
        // A new card for the next row: its flash and what it runs.
        std::filesystem::remove(dir / "flash0.bin");
        std::filesystem::remove(dir / "flash0.bin.running");
    }
}

// One overlapped request left outstanding, to see what becomes of it.
class Outstanding {
public:
    // An erase covers `eraseLength` bytes from the flash base.
    Outstanding(os::HANDLE h, uint32_t id, uint32_t flags, uint32_t eraseLength = 16)
        : m_handle(h) {
        // The event is auto-reset and starts unsignalled, so a signal can only come from the
        // request started below.
        m_event = os::CreateEventW(nullptr, os::FALSE, os::FALSE, nullptr);
        // Setting the low bit of hEvent is the Win32 convention that keeps the completion from
        // being queued to a completion port. The untagged value stays in m_event for waiting and
        // closing.
        m_ov.hEvent = reinterpret_cast<os::HANDLE>(reinterpret_cast<uintptr_t>(m_event) | 1);
        KSPROPERTY_QVCAP_FLASH_S request{Property(id, flags), kBase};
        bool data = id == KSPROPERTY_QVCAP_FLASH_DATA;
        // An erase carries its address and length in the value buffer; the data request carries
        // its address after the property instead.
        if (id == KSPROPERTY_QVCAP_FLASH_ERASE) {
            QVCAP_ERASE_RANGE range{kBase, eraseLength};
            std::memcpy(m_value, &range, sizeof range);
        }
        // The erase range is two 32-bit numbers, 8 bytes; a read or write moves the whole 16-byte
        // m_value. Likewise the input is 24 bytes of property, or 28 when the flash address
        // follows it.
        os::DWORD length = id == KSPROPERTY_QVCAP_FLASH_ERASE ? 8 : 16;
        // The request goes on using m_value and m_ov after the constructor returns, so the object
        // has to stay where it is until the request has completed.
        m_started = os::DeviceIoControl(h, os::IOCTL_KS_PROPERTY, &request, data ? 28 : 24, m_value,
                                        length, nullptr, &m_ov);
        // Taken straight after the call, before the last error can be replaced. It means something
        // only when m_started is false.
        m_error = os::GetLastError();
    }
    // Closes the event without cancelling or waiting, so a test has to end the request before the
    // object goes out of scope.
    ~Outstanding() { os::CloseHandle(m_event); }
    bool Pending() const { return !m_started && m_error == os::ERROR_IO_PENDING; }
    // Polls with a zero timeout. A true answer also resets the event, so asking twice about one
    // completion gives true, then false.
    bool Signalled() { return os::WaitForSingleObject(m_event, 0) == os::WAIT_OBJECT_0; }
    // Passing this object's own OVERLAPPED limits the cancel to this request; others on the same
    // handle are left alone.
    bool Cancel() { return os::CancelIoEx(m_handle, &m_ov); }
    // The request's result once it has completed.
    os::DWORD Error() {
        os::DWORD bytes = 0;
        // Doesn't wait: a request still under way gives ERROR_IO_INCOMPLETE, success gives 0, and
        // a failed one gives its own error.
        if (os::GetOverlappedResult(m_handle, &m_ov, &bytes, os::FALSE))
            return 0;
        return os::GetLastError();
    }

private:
    // Borrowed from the test, which opens and closes it.
    os::HANDLE m_handle;
    os::HANDLE m_event;
    os::OVERLAPPED m_ov{};
    // Zeroed, so a set of the flash data sends sixteen 0x00 bytes, which would be visible on
    // erased flash.
    uint8_t m_value[16] = {};
    bool m_started = false;
    os::DWORD m_error = 0;
};

TEST_F(SimFaults, APowerCycleEndsWhatTheCardWasDoing) {
    // A read hangs while an erase is under way on the driver's thread (its chip time
    // charged): neither outlives the power, and the erase leaves the flash as it was.
    Load({Channel(0).Set("Faults", "read:hang@1").Set("Pending", "1").Set("Timing", "1")});
    std::vector<uint8_t> data(16, 0x00);
    ASSERT_TRUE(sim::PokeFlash(0, kBase, data));
    os::HANDLE h = Open(0);
    Outstanding read(h, KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET);
    ASSERT_TRUE(read.Pending());
    Outstanding erase(h, KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET, 0x10000);
    ASSERT_TRUE(erase.Pending());
    // Waits until the erase has begun to use chip time. Without this the power cycle could come
    // before the erase had started, and the test would not cover one cut off midway.
    while (sim::ChargedSeconds(0) == 0)
        std::this_thread::yield();
    ASSERT_TRUE(sim::PowerCycle(0));
    EXPECT_TRUE(read.Signalled());
    EXPECT_EQ(read.Error(), os::ERROR_DEVICE_NOT_CONNECTED);
    // Closing the dead handle waits for the erase, which still writes to its OVERLAPPED.
    EXPECT_TRUE(os::CloseHandle(h));
    EXPECT_TRUE(erase.Signalled());
    EXPECT_EQ(erase.Error(), os::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sim::PeekFlash(0, kBase, 16), data);
}

TEST_F(SimFaults, AHungRequestPendsUntilThePlatformIsReset) {
    Load({Channel(0).Set("Faults", "read:hang@1")});
    os::HANDLE h = Open(0);
    Outstanding read(h, KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET);
    ASSERT_TRUE(read.Pending());
    EXPECT_FALSE(read.Signalled());
    // A hang is neither success nor failure yet: the event is unset and the result is still
    // incomplete.
    EXPECT_EQ(read.Error(), os::ERROR_IO_INCOMPLETE);
    EXPECT_TRUE(SetSupport(h).ok); // the card itself still answers
    sim::Reset();
    EXPECT_TRUE(read.Signalled());
    EXPECT_EQ(read.Error(), os::ERROR_DEVICE_NOT_CONNECTED);
    os::CloseHandle(h);
}

TEST_F(SimFaults, AHungRequestEndsWhenItsChannelVanishes) {
    // A hang pends any request, even on a card that completes writes at once.
    Load({Channel(0).Set("Faults", "write:hang@1, info:vanish@1")});
    // The two rules count their own kinds of request, so the info below is the first of its kind
    // although a write came before it.
    os::HANDLE h = Open(0);
    Outstanding write(h, KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_SET);
    ASSERT_TRUE(write.Pending());
    EXPECT_FALSE(write.Signalled());
    Reply r;
    Info(h, &r);
    EXPECT_EQ(r.error, os::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(write.Signalled());
    EXPECT_EQ(write.Error(), os::ERROR_DEVICE_NOT_CONNECTED);
    os::CloseHandle(h);
    // The write carried sixteen zero bytes, so all 0xFF means that none of them reached the flash.
    EXPECT_EQ(sim::PeekFlash(0, kBase, 16), std::vector<uint8_t>(16, 0xFF));
}

// Rules set while the platform runs count requests from then on; a hung request shows
// in the channel's state until the channel is unplugged, which ends it.
TEST_F(SimFaults, RulesSetAtRunTimeAndUnplugEndTheirHang) {
    Load({Channel(0)});
    os::HANDLE h = Open(0);
    Reply r;
    Info(h, &r);
    ASSERT_TRUE(sim::SetFaults(0, "info:fail@1, write:hang@1", 1, nullptr));
    // Setting rules clears the request counts, so the info sent before them is forgotten and @1
    // matches the next one.
    EXPECT_EQ(sim::Inspect(0)->requests[static_cast<size_t>(sim::Op::Info)], 0u);
    Info(h, &r); // the first since the rules, though the card's second
    EXPECT_NE(r.error, 0u);
    Outstanding write(h, KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_SET);
    ASSERT_TRUE(write.Pending());
    EXPECT_EQ(sim::Inspect(0)->hungRequests, 1u);
    EXPECT_EQ(sim::Inspect(0)->faults[static_cast<size_t>(sim::FaultKind::Fail)], 1u);
    EXPECT_EQ(sim::Inspect(0)->faults[static_cast<size_t>(sim::FaultKind::Hang)], 1u);
    // Removal without any rule ends the hang just as a vanish fault does, with the same error.
    ASSERT_TRUE(sim::Unplug(0));
    EXPECT_TRUE(write.Signalled());
    EXPECT_EQ(write.Error(), os::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sim::Inspect(0)->hungRequests, 0u);
    EXPECT_FALSE(sim::Inspect(0)->present);
    os::CloseHandle(h);

    std::string problem;
    // A kind that doesn't fit its request is refused with an explanation. Only channel 0 is
    // loaded, so index 5 is refused for both calls.
    EXPECT_FALSE(sim::SetFaults(0, "open:flip@1", 1, &problem));
    EXPECT_NE(problem.find("does not apply"), std::string::npos) << problem;
    EXPECT_FALSE(sim::SetFaults(5, "read:fail@1", 1, &problem));
    EXPECT_FALSE(sim::Unplug(5));
}

TEST_F(SimFaults, ClosingTheHandleCancelsItsHungRequest) {
    Load({Channel(0).Set("Faults", "erase:hang@*").Set("Pending", "1")});
    os::HANDLE h = Open(0);
    Outstanding erase(h, KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
    ASSERT_TRUE(erase.Pending());
    // Closing cancels the hung erase and doesn't wait for it. The aborted error, together with the
    // channel still being present, sets this apart from the loss of a device.
    os::CloseHandle(h);
    EXPECT_TRUE(erase.Signalled());
    EXPECT_EQ(erase.Error(), 995u); // ERROR_OPERATION_ABORTED
    EXPECT_TRUE(sim::Inspect(0)->present);
}

TEST_F(SimFaults, CancelIoExEndsTheHungRequestOfItsOverlappedOnly) {
    Load({Channel(0).Set("Faults", "read:hang@*")});
    os::HANDLE h = Open(0);
    Outstanding first(h, KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET);
    Outstanding second(h, KSPROPERTY_QVCAP_FLASH_DATA, KSPROPERTY_TYPE_GET);
    ASSERT_TRUE(first.Pending());
    ASSERT_TRUE(second.Pending());
    // The younger of two equal reads is cancelled, so an implementation that simply ended the
    // oldest request would fail here.
    EXPECT_TRUE(second.Cancel());
    EXPECT_TRUE(second.Signalled());
    EXPECT_EQ(second.Error(), os::ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(first.Signalled());
    EXPECT_FALSE(second.Cancel()) << "nothing left to cancel";
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);
    EXPECT_EQ(sim::Journal().back(), "ch=0 op=read addr=0x100000 len=16 ok=0");
    os::CloseHandle(h);
    EXPECT_EQ(first.Error(), os::ERROR_OPERATION_ABORTED);
}

TEST_F(SimFaults, AVanishingChannelCompletesItsQueuedRequests) {
    // The erase hangs first, then the read removes the channel under it; both have to end with the
    // same error. Channel 1 has no rules and must come through unharmed.
    Load({Channel(0).Set("Faults", "erase:hang@1, read:vanish@1").Set("Pending", "1"), Channel(1)});
    os::HANDLE h = Open(0);
    Outstanding erase(h, KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET);
    ASSERT_TRUE(erase.Pending());
    std::vector<uint8_t> out;
    EXPECT_EQ(Read(h, kBase, 4, &out).error, os::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(erase.Error(), os::ERROR_DEVICE_NOT_CONNECTED);
    os::CloseHandle(h);
    // The other channel is its own device.
    EXPECT_EQ(WalkPaths(), std::vector<std::u16string>{sim::DevicePath(1)});
}

// The outcome of 64 reads under a probability rule, one letter per read.
std::string Pattern() {
    // Uses whatever channel 0 is loaded with and opens its own handle, so a run depends only on
    // the rule and the seed.
    os::HANDLE h = Open(0);
    std::string pattern;
    std::vector<uint8_t> out;
    for (int i = 0; i < 64; ++i)
        pattern += Read(h, kBase, 4, &out).ok ? '.' : 'F';
    os::CloseHandle(h);
    return pattern;
}

TEST_F(SimFaults, AProbabilityRuleReplaysWithItsSeed) {
    // Each run loads the channel afresh and resets afterwards, so the random sequence starts again
    // from the seed and doesn't carry on from the previous run.
    auto run = [&](const char* rule, const char* seed) {
        Load({Channel(0).Set("Faults", rule).Set("Seed", seed)});
        std::string p = Pattern();
        sim::Reset();
        return p;
    };
    std::string first = run("read:fail@p0.5", "7");
    EXPECT_EQ(run("read:fail@p0.5", "7"), first);
    EXPECT_NE(run("read:fail@p0.5", "8"), first);
    auto failures = std::count(first.begin(), first.end(), 'F');
    // At p0.5, 64 reads give 32 failures on average with a standard deviation of 4. The bounds
    // allow 11 to 53, more than five deviations either way, so they catch a broken probability and
    // not mere chance.
    EXPECT_GT(failures, 10);
    EXPECT_LT(failures, 54);
    // The ends of the range are exact: p0 fails none of the reads and p1 fails all of them.
    EXPECT_EQ(run("read:fail@p0", "7"), std::string(64, '.'));
    EXPECT_EQ(run("read:fail@p1", "7"), std::string(64, 'F'));
}

TEST_F(SimFaults, EachChannelHasItsOwnCountsAndSequence) {
    Load({Channel(0).Set("Faults", "read:fail@2"), Channel(1).Set("Faults", "read:fail@1")});
    os::HANDLE a = Open(0);
    os::HANDLE b = Open(1);
    std::vector<uint8_t> out;
    // The reads alternate between the channels. With one shared count, the first read on `b` would
    // be number 2 and its @1 rule would miss it.
    EXPECT_TRUE(Read(a, kBase, 4, &out).ok);
    EXPECT_FALSE(Read(b, kBase, 4, &out).ok);
    EXPECT_FALSE(Read(a, kBase, 4, &out).ok);
    EXPECT_TRUE(Read(b, kBase, 4, &out).ok);
    os::CloseHandle(a);
    os::CloseHandle(b);
}

} // namespace
