// Helpers for the simulated platform's tests: descriptions built in code, and the
// seam's device calls made the way the program makes them (tagged event, overlapped
// request, wait when pending).
#pragma once

#include "device/qvcap_protocol.h"
#include "platform/os.h"
#include "sim/sim.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace simtest {

// One [ChannelN] section: a card of the family with sensible keys, changed per test.
class Channel {
public:
    explicit Channel(int number);
    Channel& Set(const std::string& key, const std::string& value);
    Channel& Drop(const std::string& key);
    std::string Text(int number) const;

private:
    std::vector<std::pair<std::string, std::string>> m_keys;
};

std::string Description(const std::vector<Channel>& channels);

constexpr uint32_t kBase = 0x100000; // FlashBase of the default channel
constexpr uint32_t kSize = 0x40000;  // FlashSize of the default channel
constexpr uint32_t kUpgrade = kBase + QVCAP_UPGRADE_HEADER_OFFSET;

// What one request came back with.
struct Reply {
    bool ok = false;
    os::DWORD error = 0; // GetLastError, or the completed request's error
    os::DWORD bytes = 0;
    bool pended = false;
};

// A property request as the program sends it: event with its low bit set in the
// OVERLAPPED, DeviceIoControl, and when it pends a wait and the completion's result.
Reply Call(os::HANDLE h, const void* request, os::DWORD requestLength, void* value,
           os::DWORD valueLength);
KSPROPERTY Property(uint32_t id, uint32_t flags);
Reply SetSupport(os::HANDLE h);
Reply Get(os::HANDLE h, uint32_t id, void* value, os::DWORD length);
Reply Read(os::HANDLE h, uint32_t address, uint32_t length, std::vector<uint8_t>* out);
Reply Write(os::HANDLE h, uint32_t address, const std::vector<uint8_t>& data);
Reply Erase(os::HANDLE h, uint32_t address, uint32_t length);
Reply Reload(os::HANDLE h, uint32_t value = QVCAP_RELOAD_VALUE);

os::HANDLE Open(int channel, os::DWORD shareMode = 0);

// The capture filters of the walk with a video alias whose flags are set and not
// removed: the device paths the program would probe.
std::vector<std::u16string> WalkPaths();

// Disables or enables a channel's device by instance id as the program's restart
// does; returns the installer's result and whether it asked for a reboot.
struct Change {
    bool ok = false;
    os::DWORD error = 0;
    bool needsReboot = false;
};
Change ChangeState(const std::u16string& instanceId, bool enable);

// A package header with its section table, valid for product 0x0101 variant 2.
struct HeaderFields {
    uint16_t productId = 0x0101;
    uint8_t hardwareRev = 'B';
    uint8_t hardwareVariant = 2;
    uint16_t major = 2;
    uint16_t minor = 0;
    uint16_t regionCode = 2;
    int sections = 1;
};
std::vector<uint8_t> Header(const HeaderFields& fields);

// Each test starts without channels and must leave no handle, set or event open
// beyond what was open when it started (so one failing test does not fail the rest).
// Host only: it counts events through the host's kernel side (sim_host_fixture.cpp).
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Loads the channels with their images in the scratch folder; fails the test on error.
    void Load(const std::vector<Channel>& channels);
    std::string LoadError(const std::string& text);
    std::filesystem::path DescriptionFile() const { return dir / "cards.ini"; }

    qvtest::TempDir dir;

private:
    size_t m_handles = 0, m_sets = 0, m_events = 0;
};

} // namespace simtest
