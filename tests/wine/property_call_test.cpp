// The property call through Windows' own DeviceIoControl and the driver, inside Wine:
// requests answered at once and pending, completions with an error, short answers.
#include "device/ks_filter.h"
#include "wine_cards.h"

#include <gtest/gtest.h>

#include <vector>

using namespace os;

namespace {

constexpr uint32_t kScratch = 0x1C0000; // a flash range no other test uses
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

enum class Request { Erase, Write, Read, SetSupport, Info, SmallInfo };

struct CallCase {
    const char* what;
    int channel;
    Request request;
    HRESULT result;
    uint32_t bytes; // the byte count afterwards
};

class WinePropertyCall : public ::testing::TestWithParam<CallCase> {};

HRESULT Send(CKsQVCAPFilter& filter, Request request, uint32_t* bytes) {
    static std::vector<uint8_t> data(4096, 0x5A);
    switch (request) {
    case Request::Erase: {
        KSPROPERTY p{KSPROPSETID_QVCAP, KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET};
        QVCAP_ERASE_RANGE range{kScratch, 4096};
        return filter.PropertyCall(&p, sizeof p, &range, sizeof range, bytes);
    }
    case Request::Write:
    case Request::Read: {
        KSPROPERTY_QVCAP_FLASH_S p{
            {KSPROPSETID_QVCAP, KSPROPERTY_QVCAP_FLASH_DATA,
             request == Request::Write ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET},
            kScratch};
        return filter.PropertyCall(&p, sizeof p, data.data(), 4096, bytes);
    }
    case Request::SetSupport: {
        KSPROPERTY p{KSPROPSETID_QVCAP, 0, KSPROPERTY_TYPE_SETSUPPORT};
        return filter.PropertyCall(&p, sizeof p, nullptr, 0, bytes);
    }
    case Request::Info: {
        KSPROPERTY p{KSPROPSETID_QVCAP, KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET};
        QVCAP_DEVICE_INFO info{};
        return filter.PropertyCall(&p, sizeof p, &info, sizeof info, bytes);
    }
    case Request::SmallInfo: {
        KSPROPERTY p{KSPROPSETID_QVCAP, KSPROPERTY_QVCAP_DEVICE_INFO, KSPROPERTY_TYPE_GET};
        uint8_t info[100];
        return filter.PropertyCall(&p, sizeof p, info, sizeof info, bytes);
    }
    }
    return E_FAIL;
}

} // namespace

TEST_P(WinePropertyCall, ResultAndByteCount) {
    const CallCase& c = GetParam();
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(winecards::DevicePath(c.channel).c_str());
    ASSERT_TRUE(filter.IsOpen()) << c.what;
    uint32_t bytes = kUntouched;
    EXPECT_EQ(Send(filter, c.request, &bytes), c.result) << c.what;
    EXPECT_EQ(bytes, c.bytes) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WinePropertyCall,
    ::testing::Values(CallCase{"write, at once", 0, Request::Write, S_OK, 4096},
                      CallCase{"erase, at once", 0, Request::Erase, S_OK, 8},
                      CallCase{"write, pended", 1, Request::Write, S_OK, 4096},
                      CallCase{"erase, pended", 1, Request::Erase, S_OK, 8},
                      CallCase{"device info, pended", 1, Request::Info, S_OK, 224},
                      CallCase{"read, pended", 1, Request::Read, S_OK, 4096},
                      CallCase{"erase, pended then failed", 5, Request::Erase, E_FAIL, 0},
                      CallCase{"read, short", 5, Request::Read, S_OK, 2048},
                      CallCase{"set support of a webcam", 3, Request::SetSupport, E_FAIL, 0},
                      CallCase{"device info into 100 bytes", 0, Request::SmallInfo, E_FAIL, 0}),
    [](const ::testing::TestParamInfo<CallCase>& info) {
        return "case" + std::to_string(info.index);
    });

// What the property call relies on, seen directly: a pending channel answers an erase
// with ERROR_IO_PENDING, signals the tagged event, and GetOverlappedResult gives the
// driver's byte count; a channel that does not pend completes at once.
TEST(WineOverlapped, PendingRequestsSignalTheTaggedEvent) {
    for (int channel : {0, 1}) {
        HANDLE h = OpenChannel(winecards::DevicePath(channel).c_str());
        ASSERT_TRUE(IsValidHandle(h));
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        OVERLAPPED overlapped{};
        overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
        KSPROPERTY p{KSPROPSETID_QVCAP, KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET};
        QVCAP_ERASE_RANGE range{kScratch, 4096};
        DWORD bytes = 0;
        BOOL done = DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &range, sizeof range,
                                    &bytes, &overlapped);
        if (channel == 0) {
            EXPECT_TRUE(done);
            EXPECT_EQ(bytes, 8u);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
            DWORD transferred = 0;
            EXPECT_TRUE(GetOverlappedResult(h, &overlapped, &transferred, FALSE));
            EXPECT_EQ(transferred, 8u);
        }
        CloseHandle(event);
        CloseHandle(h);
    }
}

// A pended write lands in the flash: erase, write, read back on the pending channel.
TEST(WineOverlapped, APendedWriteIsInTheFlash) {
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(winecards::DevicePath(1).c_str());
    ASSERT_TRUE(filter.IsOpen());
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(filter.EraseFlash(kScratch, 4096), S_OK);
    ASSERT_EQ(filter.WriteFlash(kScratch + 100, data.data(), 3000), S_OK);
    std::vector<uint8_t> back(3000);
    uint32_t bytes = 0;
    ASSERT_EQ(filter.ReadFlash(kScratch + 100, back.data(), 3000, &bytes), S_OK);
    EXPECT_EQ(bytes, 3000u);
    EXPECT_EQ(back, data);
}

// A request the driver never completes ends when cancelled: CancelIoEx reaches the
// driver's cancel routine and the request completes aborted. Over a real driver the
// wait on a valid event cannot be made to fail, so the property call's own path after
// a failed wait is left to its scripted test; this one waits on the event, since Wine
// does not signal a device handle when its requests complete.
TEST(WineOverlapped, AHungRequestIsCancelled) {
    winecards::ClearJournal();
    HANDLE h = OpenChannel(winecards::DevicePath(7).c_str());
    ASSERT_TRUE(IsValidHandle(h));
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    KSPROPERTY p{KSPROPSETID_QVCAP, KSPROPERTY_QVCAP_FLASH_ERASE, KSPROPERTY_TYPE_SET};
    QVCAP_ERASE_RANGE range{0x100000, 4096};
    DWORD bytes = kUntouched;
    ASSERT_FALSE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &range, sizeof range, &bytes,
                                 &overlapped));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 300), WAIT_TIMEOUT);

    EXPECT_TRUE(CancelIoEx(h, &overlapped));
    EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(bytes, 0u);
    CloseHandle(event);
    CloseHandle(h);
    EXPECT_EQ(winecards::Journal(7),
              (std::vector<std::string>{"op=open ok=1", "op=erase addr=0x100000 len=4096 ok=0"}));
}
