// Property-call cases that need the host side's control over event creation.
#include "device/ks_filter.h"
#include "platform/host_objects.h"
#include "support/scripted_device.h"

#include <gtest/gtest.h>

using namespace os;

TEST(PropertyCallHost, NoEventMeansOutOfMemoryAndNothingSent) {
    scripted::Script({scripted::Step{}});
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(scripted::kDevicePath);
    host::FailEventCreations(1);
    uint8_t buffer[157];
    uint32_t bytes = 1234;
    EXPECT_EQ(filter.ReadFlash(0, buffer, sizeof buffer, &bytes), E_OUTOFMEMORY);
    EXPECT_EQ(bytes, 1234u);
    EXPECT_TRUE(scripted::Calls().empty());
    // The next call has its event again.
    EXPECT_EQ(filter.ReadFlash(0, buffer, sizeof buffer, &bytes), S_OK);
}

TEST(PropertyCallHost, NoEventStaysOpenOnAnyPath) {
    using scripted::Outcome;
    scripted::Script({{Outcome::Complete, 0, 4},
                      {Outcome::Pend, 0, 4},
                      {Outcome::PendLater, 0, 4, false},
                      {Outcome::PendUntilCancel},
                      {Outcome::Fail, ERROR_MORE_DATA},
                      {Outcome::Fail, ERROR_GEN_FAILURE}});
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(scripted::kDevicePath);
    size_t before = host::OpenObjectCount(host::ObjectKind::Event);
    for (int i = 0; i < 6; ++i) {
        host::FailWaits(i == 3 ? 1 : 0);
        filter.RequestReload();
        EXPECT_EQ(host::OpenObjectCount(host::ObjectKind::Event), before) << "call " << i;
    }
    host::FailWaits(0);
    scripted::Join();
}

TEST(PropertyCallHost, AFailedWaitCancelsTheRequestAndWaitsForItsEnd) {
    // The driver completes the cancelled request at once, or later on its own thread.
    for (scripted::Outcome outcome :
         {scripted::Outcome::PendUntilCancel, scripted::Outcome::PendUntilCancelLater}) {
        scripted::Script({{outcome}});
        CKsQVCAPFilter filter;
        filter.m_hFilter = OpenChannel(scripted::kDevicePath);
        size_t before = host::OpenObjectCount(host::ObjectKind::Event);
        host::FailWaits(1);
        uint8_t buffer[157];
        uint32_t bytes = 1234;
        EXPECT_EQ(filter.ReadFlash(0, buffer, sizeof buffer, &bytes), E_FAIL);
        host::FailWaits(0);
        // Cancelled through the request's own OVERLAPPED, and found ended before the
        // call returns: nothing of the call's stack is left to the driver.
        std::vector<std::string> trace = scripted::Trace();
        scripted::Join();
        EXPECT_EQ(bytes, 0u);
        std::vector<std::string> expected{"ioctl", "cancel"};
        if (outcome == scripted::Outcome::PendUntilCancelLater)
            expected.push_back("cancelled");
        EXPECT_EQ(trace, expected);
        EXPECT_EQ(host::OpenObjectCount(host::ObjectKind::Event), before);
    }
}
