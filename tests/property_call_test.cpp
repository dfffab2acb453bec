// The property call over the platform's own events and waits, against a scripted
// driver: every outcome of the request, and the layout of every request sent.
#include "device/ks_filter.h"
#include "support/scripted_device.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace os;
using scripted::Outcome;
using scripted::Step;

namespace {

// A sentinel that no expected count in the table equals, so a count left alone can be told from
// one that was set to 0.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// Clears the low two bits of a handle value, for example 0x1235 becomes 0x1234. Windows handle
// values are multiples of four, so these bits are free to carry a tag and clearing them gives back
// the plain handle.
HANDLE Untagged(HANDLE h) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t{3});
}

struct CallCase {
    const char* what;
    Step step;
    // Also decides how a driver error is judged: the table expects ERROR_MORE_DATA to be S_OK
    // without a buffer and E_FAIL with one.
    uint32_t valueLength; // 0: no value buffer
    HRESULT result;
    uint32_t bytes; // the byte count afterwards
};

class PropertyCallTable : public ::testing::TestWithParam<CallCase> {};

} // namespace

// Runs one scripted outcome through PropertyCall. The count starts at the sentinel, so an expected
// 0 proves that the call wrote it.
TEST_P(PropertyCallTable, ResultAndByteCount) {
    const CallCase& c = GetParam();
    scripted::Script({c.step});
    CKsFilter filter;
    filter.m_hFilter = OpenChannel(scripted::kDevicePath);
    ASSERT_TRUE(filter.IsOpen());

    KSPROPERTY request{KSPROPSETID_QVCAP, KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET};
    uint8_t value[224] = {};
    uint32_t bytes = kUntouched;
    HRESULT hr = filter.PropertyCall(&request, sizeof request, c.valueLength ? value : nullptr,
                                     c.valueLength, &bytes);
    ASSERT_EQ(scripted::Calls().size(), 1u);
    // The event as the driver received it, tag bit included. SetEvent on the untagged value must
    // fail, which shows that the call closed its event before returning.
    HANDLE tagged = scripted::Calls()[0].taggedEvent;
    // Checked before anything else can create a handle that reuses the value.
    EXPECT_FALSE(SetEvent(Untagged(tagged))) << c.what << ": the event is still open";
    scripted::Join();
    EXPECT_EQ(hr, c.result) << c.what;
    EXPECT_EQ(bytes, c.bytes) << c.what;
    // In an OVERLAPPED, a set low bit of hEvent keeps the completion from being queued to an I/O
    // completion port.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tagged) & 1, 1u) << "the event carries the low bit";
}

// Without a value buffer the two size errors count as an answered size query: ERROR_MORE_DATA with
// 5 bytes gives S_OK and 5. With a buffer the same errors are failures, and a failure reports 0
// whatever the driver returned, such as 17 or 16. ERROR_SET_NOT_FOUND fails even without a buffer.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PropertyCallTable,
    ::testing::Values(
        CallCase{"completes at once", {Outcome::Complete, 0, 224}, 224, S_OK, 224},
        CallCase{"pends, then completes", {Outcome::Pend, 0, 200}, 224, S_OK, 200},
        CallCase{
            "pends, completes later on another thread", {Outcome::PendLater, 0, 96}, 224, S_OK, 96},
        CallCase{"pends, completes with an error", {Outcome::Pend, 0, 17, false}, 224, E_FAIL, 0},
        CallCase{"more data, no value buffer", {Outcome::Fail, ERROR_MORE_DATA, 5}, 0, S_OK, 5},
        CallCase{"buffer too small, no value buffer",
                 {Outcome::Fail, ERROR_INSUFFICIENT_BUFFER, 0},
                 0,
                 S_OK,
                 0},
        CallCase{"more data, a value buffer", {Outcome::Fail, ERROR_MORE_DATA, 16}, 224, E_FAIL, 0},
        CallCase{"buffer too small, a value buffer",
                 {Outcome::Fail, ERROR_INSUFFICIENT_BUFFER, 16},
                 224,
                 E_FAIL,
                 0},
        CallCase{"property set unknown", {Outcome::Fail, ERROR_SET_NOT_FOUND, 3}, 0, E_FAIL, 0},
        CallCase{"device error", {Outcome::Fail, ERROR_GEN_FAILURE, 3}, 224, E_FAIL, 0}),
    [](const ::testing::TestParamInfo<CallCase>& info) {
        // Test names may hold only letters, digits and underscores, so the index is used (case0 to
        // case9) and the descriptive text goes into the failure messages.
        return "case" + std::to_string(info.index);
    });

TEST(PropertyCall, AnInvalidHandleSendsNothingAndLeavesTheCount) {
    for (HANDLE h : {INVALID_HANDLE_VALUE, HANDLE{nullptr}}) {
        scripted::Script({Step{}});
        CKsFilter filter;
        filter.m_hFilter = h;
        KSPROPERTY request{KSPROPSETID_QVCAP, 0, KSPROPERTY_TYPE_SETSUPPORT};
        uint32_t bytes = kUntouched;
        EXPECT_EQ(filter.PropertyCall(&request, sizeof request, nullptr, 0, &bytes), E_INVALIDARG);
        EXPECT_EQ(bytes, kUntouched);
        EXPECT_TRUE(scripted::Calls().empty());
        // Replaces the null of the second round before the filter goes out of scope.
        filter.m_hFilter = INVALID_HANDLE_VALUE;
    }
}

// Covers success and failure, since the failing path also sets a count and must not write through
// an absent pointer.
TEST(PropertyCall, WithoutACountPointerTheCallUsesItsOwn) {
    scripted::Script({{Outcome::Complete, 0, 224}, {Outcome::Fail, ERROR_GEN_FAILURE, 9}});
    CKsFilter filter;
    filter.m_hFilter = OpenChannel(scripted::kDevicePath);
    KSPROPERTY request{KSPROPSETID_QVCAP, 0, KSPROPERTY_TYPE_GET};
    uint8_t value[224];
    EXPECT_EQ(filter.PropertyCall(&request, sizeof request, value, sizeof value), S_OK);
    EXPECT_EQ(filter.PropertyCall(&request, sizeof request, value, sizeof value), E_FAIL);
}

TEST(OpenChannel, OpensForOverlappedIoWithoutSharing) {
    scripted::Script({});
    HANDLE h = OpenChannel(scripted::kDevicePath);
    ASSERT_EQ(scripted::Opens().size(), 1u);
    const scripted::Open& open = scripted::Opens()[0];
    EXPECT_EQ(open.access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(open.share, 0u);
    EXPECT_EQ(open.disposition, OPEN_EXISTING);
    EXPECT_EQ(open.flags, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    // No filter holds this handle, so the test closes it itself.
    CloseHandle(h);

    CKsQVCAPFilter missing;
    missing.m_hFilter = OpenChannel(u"\\\\?\\gone#filter");
    EXPECT_FALSE(missing.IsOpen());
}

namespace {

std::vector<uint8_t> Bytes(const void* p, size_t n) {
    return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}

// One filter operation and the request it must produce. The operation is a callable taking the
// filter, because the loop makes a new filter for each case.
struct RequestCase {
    const char* what;
    std::function<HRESULT(CKsQVCAPFilter&)> send;
    uint32_t id, flags;
    // From 0 up, the request is 28 bytes long, with this address in the last four.
    int address; // -1: a plain KSPROPERTY request
    uint32_t valueLength;
    // Left empty for requests without input data, whose value is then not compared.
    std::vector<uint8_t> value; // what the driver must receive (SET requests)
};

} // namespace

// Checks the bytes as the driver sees them: the property set in bytes 0 to 15, the id at 16, the
// flags at 20 and, for flash reads and writes, the address at 24.
TEST(QvcapFilter, EveryOperationSendsItsRequestLayout) {
    static uint8_t sink[65536];
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    // Spelled out instead of taken from KSPROPSETID_QVCAP, so a changed constant fails the test.
    const uint8_t setBytes[16] = {0x30, 0xB9, 0x45, 0x3A, 0x5C, 0xFF, 0xAA, 0x42,
                                  0xA5, 0xA2, 0x43, 0x77, 0x1B, 0x93, 0xEB, 0xEF};
    QVCAP_DEVICE_INFO info;
    QVCAP_FLASH_INFO flash;
    // Numbers are little-endian: the erase sends 0x11223344 as 44 33 22 11, then its length 605,
    // which is 0x25D, as 5D 02 00 00. Read and write share id 7 and differ in the flags, 1 for get
    // and 2 for set.
    const RequestCase cases[] = {
        {"set support", [](auto& f) { return f.QuerySetSupport(); }, 0, 0x100, -1, 0, {}},
        {"device info", [&](auto& f) { return f.GetDeviceInfo(&info); }, 0, 1, -1, 224, {}},
        {"instance id", [](auto& f) { return f.GetInstanceId(sink); }, 4, 1, -1, 260, {}},
        {"flash info", [&](auto& f) { return f.GetFlashInfo(&flash); }, 5, 1, -1, 16, {}},
        {"erase",
         [](auto& f) { return f.EraseFlash(0x11223344, 605); },
         6,
         2,
         -1,
         8,
         {0x44, 0x33, 0x22, 0x11, 0x5D, 0x02, 0x00, 0x00}},
        {"read", [](auto& f) { return f.ReadFlash(0x1000, sink, 157); }, 7, 1, 0x1000, 157, {}},
        {"write",
         [&](auto& f) { return f.WriteFlash(0x2345, data, 5); },
         7,
         2,
         0x2345,
         5,
         {1, 2, 3, 4, 5}},
        {"reload", [](auto& f) { return f.RequestReload(); }, 9, 2, -1, 4, {10, 0, 0, 0}},
    };
    for (const RequestCase& c : cases) {
        scripted::Script({Step{}});
        CKsQVCAPFilter filter;
        filter.m_hFilter = OpenChannel(scripted::kDevicePath);
        EXPECT_EQ(c.send(filter), S_OK) << c.what;
        ASSERT_EQ(scripted::Calls().size(), 1u) << c.what;
        const scripted::Call& call = scripted::Calls()[0];
        // Must stop the test on a mismatch, because the reads below index up to byte 27 of the
        // request.
        ASSERT_EQ(call.request.size(), c.address < 0 ? 24u : 28u) << c.what;
        EXPECT_EQ(Bytes(call.request.data(), 16), Bytes(setBytes, 16)) << c.what;
        uint32_t id, flags;
        std::memcpy(&id, &call.request[16], 4);
        std::memcpy(&flags, &call.request[20], 4);
        EXPECT_EQ(id, c.id) << c.what;
        EXPECT_EQ(flags, c.flags) << c.what;
        if (c.address >= 0) {
            uint32_t address;
            std::memcpy(&address, &call.request[24], 4);
            EXPECT_EQ(address, static_cast<uint32_t>(c.address)) << c.what;
        }
        EXPECT_EQ(call.valueLength, c.valueLength) << c.what;
        // A request without a value must pass a null pointer, not just a zero length.
        EXPECT_EQ(call.valueNull, c.valueLength == 0) << c.what;
        if (!c.value.empty()) {
            EXPECT_EQ(call.value, c.value) << c.what;
        }
    }
}
