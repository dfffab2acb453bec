// qvflash's command line over any arguments, in-process: the bytes are UTF-16LE code
// units, arguments separated by a zero unit, so lone surrogates come as they may from
// Windows. No card is described, so the scan finds none and nothing reaches a card;
// every argument stays a name inside the scratch folder, which is the working folder
// and is filled afresh for each input (a package, an empty folder).
#include "scratch.h"

#include "package/package_writer.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "tools/qvflash.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

bool StaysInside(const std::u16string& arg) {
    return arg.find_first_of(u"/\\:") == std::u16string::npos && arg.find(u"..") == arg.npos;
}

void Refill(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "empty");
    PackageContents p;
    p.productId = 0x102;
    p.regionCode = 2;
    p.firmwareMajor = 1;
    p.sections = {{"Upgrade.A", 0x10000, {1, 2, 3, 4}}};
    std::vector<uint8_t> bytes = BuildPackage(p);
    std::ofstream out(dir / "p.qvf", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::u16string> args(1);
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            args.emplace_back();
        else
            args.back() += unit;
    }
    for (const std::u16string& a : args)
        if (!StaysInside(a))
            return 0;

    const std::filesystem::path& dir = qvfuzz::ScratchDir();
    Refill(dir);
    if (::chdir(dir.c_str()) != 0)
        std::abort();
    std::istringstream in;
    std::ostringstream out, err;
    qvflash::Console console{in, out, err, false};
    int status = qvflash::Run(args, console);

    if (status != qvflash::EXIT_OK && status != qvflash::EXIT_FAILED &&
        status != qvflash::EXIT_USAGE && status != qvflash::EXIT_RESTART)
        std::abort();
    if (status == qvflash::EXIT_USAGE && err.str().empty())
        std::abort(); // a refused command line always says why
    bool text = true;
    for (const std::u16string& a : args)
        text = text && text::FirstLoneSurrogate(a) == std::u16string::npos;
    if (!text && (status != qvflash::EXIT_USAGE || !out.str().empty()))
        std::abort(); // an argument that is not text is refused before anything is done
    if (os::host::OpenObjectCount(os::host::ObjectKind::File) != 0 ||
        os::host::OpenObjectCount(os::host::ObjectKind::Find) != 0)
        std::abort();
    return 0;
}
