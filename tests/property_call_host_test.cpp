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
                      {Outcome::PendWaitFails},
                      {Outcome::Fail, ERROR_MORE_DATA},
                      {Outcome::Fail, ERROR_GEN_FAILURE}});
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(scripted::kDevicePath);
    size_t before = host::OpenObjectCount(host::ObjectKind::Event);
    for (int i = 0; i < 6; ++i) {
        filter.RequestReload();
        EXPECT_EQ(host::OpenObjectCount(host::ObjectKind::Event), before) << "call " << i;
    }
    scripted::Join();
}
