// The host fixture of the simulated platform's tests: the host's kernel side can
// count events, so every test also proves that it left none open.
#include "sim_support.h"

#include "platform/host_objects.h"

namespace simtest {

void SimTest::SetUp() {
    sim::Reset();
    m_handles = sim::OpenDeviceHandles();
    m_sets = sim::OpenDeviceInfoSets();
    m_events = os::host::OpenObjectCount(os::host::ObjectKind::Event);
}

void SimTest::TearDown() {
    EXPECT_EQ(sim::OpenDeviceHandles(), m_handles);
    EXPECT_EQ(sim::OpenDeviceInfoSets(), m_sets);
    EXPECT_EQ(os::host::OpenObjectCount(os::host::ObjectKind::Event), m_events);
    sim::Reset();
}

void SimTest::Load(const std::vector<Channel>& channels) {
    std::string error;
    ASSERT_TRUE(sim::LoadDescriptionText(Description(channels), DescriptionFile(), &error))
        << error;
}

std::string SimTest::LoadError(const std::string& text) {
    std::string error;
    EXPECT_FALSE(sim::LoadDescriptionText(text, DescriptionFile(), &error));
    return error;
}

} // namespace simtest
