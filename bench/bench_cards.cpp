#include "bench_cards.h"

#include "sim/sim.h"

#include <cstdio>
#include <cstdlib>
#include <string>

void LoadBenchCards(const std::filesystem::path& folder, int count, uint32_t flashSize,
                    bool timing) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char section[512];
        std::snprintf(section, sizeof section,
                      "[Channel%d]\nProductId=0x0102\nHardwareRev=A\nHardwareVariant=0\n"
                      "DriverVersion=2.5.1\nBoardIndex=1\nChannelIndex=%d\nDeviceName=Bench\n"
                      "FlashBase=0x%X\nFlashSize=0x%X\nFirmware=1.5\nTiming=%d\nPending=%d\n",
                      i, i, kBenchFlashBase, flashSize, timing ? 1 : 0, timing ? 1 : 0);
        text += section;
    }
    std::string error;
    if (!sim::LoadDescriptionText(text, folder / "cards.ini", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
}
