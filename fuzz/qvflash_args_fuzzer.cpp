// qvflash's command line over any arguments, in-process: the bytes are UTF-16LE code
// units, arguments separated by a zero unit, so lone surrogates come as they may from
// Windows. No card is described, so the scan finds none and nothing reaches a card;
// every argument stays a name inside the scratch folder, which is the working folder
// and is filled afresh for each input (a package, an empty folder).
#include "scratch.h"

#include "package/package_writer.h"
#include "tools/qvflash/qvflash.h"

#include <sstream>

namespace {

// A package and an empty folder beside it, in the working folder.
void Fill() {
    std::filesystem::create_directories("empty");
    PackageContents p;
    p.productId = 0x102;
    p.regionCode = 2;
    p.firmwareMajor = 1;
    p.sections = {{"Upgrade.A", 0x10000, {1, 2, 3, 4}}};
    std::vector<uint8_t> bytes = BuildPackage(p);
    qvfuzz::WriteScratch("p.qvf", bytes.data(), bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::u16string> args = qvfuzz::Arguments(data, size);
    for (const std::u16string& a : args)
        if (!qvfuzz::StaysInside(a))
            return 0;
    qvfuzz::EnterEmptyScratch();
    Fill();
    std::istringstream in;
    std::ostringstream out, err;
    qvflash::Console console{in, out, err, false};
    int status = qvflash::Run(args, console);
    qvfuzz::CheckEnd(
        args, status,
        {qvflash::EXIT_OK, qvflash::EXIT_FAILED, qvflash::EXIT_USAGE, qvflash::EXIT_RESTART},
        qvflash::EXIT_USAGE, out.str(), err.str());
    return 0;
}
