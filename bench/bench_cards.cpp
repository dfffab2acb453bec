#include "bench_cards.h"

#include "package/package_writer.h"
#include "sim/sim.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

size_t WriteBenchPackage(const std::filesystem::path& file) {
    PackageContents contents;
    contents.productId = 0x0102;
    contents.hardwareRev = 'A';
    contents.firmwareMajor = 1;
    contents.firmwareMinor = 6;
    contents.regionCode = 1;
    PackageSection image{"Factory.Image", kBenchFlashBase + 0x10000,
                         std::vector<uint8_t>(1u << 20)};
    for (size_t i = 0; i < image.body.size(); ++i)
        image.body[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    size_t bytes = image.body.size();
    contents.sections.push_back(std::move(image));
    std::vector<uint8_t> package = BuildPackage(contents);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()),
               static_cast<std::streamsize>(package.size()));
    return bytes;
}
