#include "sim_cards.h"

#include "device/device_table.h"
#include "package/catalogue.h"
#include "platform/host_objects.h"
#include "sim/sim.h"
#include "sim_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qvtest {

std::string Describe(const std::vector<Card>& cards, const std::vector<std::string>& machine) {
    auto hex = [](uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%X", v);
        return std::string(b);
    };
    std::vector<simtest::Channel> channels;
    for (size_t i = 0; i < cards.size(); ++i) {
        const Card& c = cards[i];
        simtest::Channel channel(static_cast<int>(i));
        channel.Set("ProductId", hex(c.product))
            .Set("HardwareRev", std::string(1, c.rev))
            .Set("HardwareVariant", std::to_string(c.variant))
            .Set("DriverVersion", "2.5.1234")
            .Set("BoardIndex", std::to_string(c.board))
            .Set("ChannelIndex", std::to_string(c.channel))
            .Set("DeviceName", c.name)
            .Set("FlashBase", hex(c.flashBase))
            .Set("FlashSize", hex(c.flashSize))
            .Set("FlashImage", "ch" + std::to_string(i) + ".bin")
            .Set("Firmware", c.firmware);
        for (const std::string& line : c.extra) {
            size_t eq = line.find('=');
            channel.Set(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
        }
        channels.push_back(channel);
    }
    std::string text = machine.empty() ? "" : "[Machine]\n";
    for (const std::string& line : machine)
        text += line + "\n";
    return text + simtest::Description(channels);
}

bool LoadCards(const TempDir& dir, const std::vector<Card>& cards,
               const std::vector<std::string>& machine) {
    std::string error;
    bool ok = sim::LoadDescriptionText(Describe(cards, machine), dir / "cards.ini", &error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

PackageContents PackageFor(const Card& card, uint16_t major, uint16_t minor, uint16_t region,
                           std::vector<PackageSection> sections) {
    PackageContents s;
    s.productId = card.product;
    s.hardwareRev = static_cast<uint8_t>(card.rev);
    s.hardwareVariant = card.variant;
    s.firmwareMajor = major;
    s.firmwareMinor = minor;
    s.regionCode = region;
    s.sections = std::move(sections);
    return s;
}

void ProgramOverCardsTest::TearDown() {
    theSettings.ClearPackages();
    theDevices.Empty();
    sim::Reset();
    os::host::SetModulePath(u"");
}

} // namespace qvtest
