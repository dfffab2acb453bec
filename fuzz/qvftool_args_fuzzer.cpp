// qvftool's command line over any arguments, in-process: the bytes are UTF-16LE code
// units, arguments separated by a zero unit, so lone surrogates come as they may from
// Windows. Every argument stays a name inside the scratch folder, which is the working
// folder and is filled afresh for each input: nothing outside it is read or written,
// and no run builds on what an earlier one wrote.
#include "scratch.h"

#include "package/package_writer.h"
#include "tools/qvftool/qvftool.h"

#include <sstream>

namespace {

void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    qvfuzz::WriteScratch(name, bytes.data(), bytes.size());
}

// A small package, a body and a driver package in the working folder: something for
// each command to find.
void Fill() {
    std::filesystem::create_directories("Vistrel");
    PackageContents p;
    p.productId = 0x102;
    p.regionCode = 2;
    p.firmwareMajor = 1;
    p.sections = {{"Upgrade.A", 0x10000, {1, 2, 3, 4}}, {"Factory.B", 0x20000, {5}}};
    Write("p.qvf", BuildPackage(p));
    Write("b", {0x5A, 0xA5, 0x00, 0xFF});
    Write("Vistrel/QVVistrel.inf", {'[', 'V', ']'});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::u16string> args = qvfuzz::Arguments(data, size);
    for (const std::u16string& a : args)
        if (!qvfuzz::StaysInside(a))
            return 0;
    qvfuzz::EnterEmptyScratch();
    Fill();
    std::ostringstream out, err;
    int status = qvftool::Run(args, out, err);
    qvfuzz::CheckEnd(args, status, {qvftool::EXIT_OK, qvftool::EXIT_FAILED, qvftool::EXIT_USAGE},
                     qvftool::EXIT_USAGE, out.str(), err.str());
    return 0;
}
