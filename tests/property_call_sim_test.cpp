// The property call over an emulated card whose wait fails: the request is cancelled,
// and the call returns only once the request has ended, also when the card completes
// it after the call has begun to wait for it.
#include "device/ks_filter.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "support/sim_cards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

class PropertyCallOverCard : public qvtest::ProgramOverCardsTest {
protected:
    void TearDown() override {
        os::host::WatchWaits({});
        os::host::FailWaits(0);
        ProgramOverCardsTest::TearDown();
    }
    qvtest::TempDir dir;
};

} // namespace

TEST_F(PropertyCallOverCard, AFailedWaitOutlastsARequestThatEndsAfterTheCancel) {
    qvtest::Card card;
    card.extra = {"Pending=1", "Timing=1"};
    ASSERT_TRUE(qvtest::LoadCards(dir, {card}));
    CKsQVCAPFilter filter;
    filter.m_hFilter = OpenChannel(sim::DevicePath(0).c_str());
    ASSERT_TRUE(filter.IsOpen());

    // The wait fails once the card has begun the erase, so the cancel cannot take it
    // back: the erase ends as it would, some 160 ms later, and signals only its event.
    os::host::WatchWaits([](os::HANDLE, os::DWORD) {
        while (sim::ChargedSeconds(0) == 0)
            std::this_thread::yield();
    });
    os::host::FailWaits(1);
    auto call =
        std::async(std::launch::async, [&] { return filter.EraseFlash(card.flashBase, 0x10000); });
    bool ended = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        // A request without event on the same handle signals it, as on Windows, and
        // lets the call go.
        os::OVERLAPPED plain{};
        KSPROPERTY query{KSPROPSETID_QVCAP, 0, KSPROPERTY_TYPE_SETSUPPORT};
        os::DeviceIoControl(filter.m_hFilter, os::IOCTL_KS_PROPERTY, &query, sizeof query, nullptr,
                            0, nullptr, &plain);
    }
    EXPECT_TRUE(ended) << "the call still waits on the filter after its erase ended";
    EXPECT_EQ(call.get(), os::E_FAIL);
    EXPECT_EQ(sim::Journal().back(), "ch=0 op=erase addr=0x100000 len=65536 ok=1");
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Event), 0u);
}
