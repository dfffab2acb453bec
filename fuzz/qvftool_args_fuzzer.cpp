// qvftool's command line over any arguments, in-process: the bytes are UTF-16LE code
// units, arguments separated by a zero unit, so lone surrogates come as they may from
// Windows. Every argument stays a name inside the scratch folder, which is the working
// folder and is filled afresh for each input: nothing outside it is read or written,
// and no run builds on what an earlier one wrote.
#include "scratch.h"

#include "package/package_writer.h"
#include "platform/host_objects.h"
#include "platform/text.h"
#include "tools/qvftool.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

bool StaysInside(const std::u16string& arg) {
    return arg.find_first_of(u"/\\:") == std::u16string::npos && arg.find(u"..") == arg.npos;
}

void Write(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A small package, a body and a driver package: something for each command to find.
void Refill(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "Vistrel");
    PackageContents p;
    p.productId = 0x102;
    p.regionCode = 2;
    p.firmwareMajor = 1;
    p.sections = {{"Upgrade.A", 0x10000, {1, 2, 3, 4}}, {"Factory.B", 0x20000, {5}}};
    Write(dir / "p.qvf", BuildPackage(p));
    Write(dir / "b", {0x5A, 0xA5, 0x00, 0xFF});
    Write(dir / "Vistrel" / "QVVistrel.inf", {'[', 'V', ']'});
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
    std::ostringstream out, err;
    int status = qvftool::Run(args, out, err);

    if (status != qvftool::EXIT_OK && status != qvftool::EXIT_FAILED &&
        status != qvftool::EXIT_USAGE)
        std::abort();
    if (status == qvftool::EXIT_USAGE && err.str().empty())
        std::abort(); // a refused command line always says why
    bool text = true;
    for (const std::u16string& a : args)
        text = text && text::FirstLoneSurrogate(a) == std::u16string::npos;
    if (!text && (status != qvftool::EXIT_USAGE || !out.str().empty()))
        std::abort(); // an argument that is not text is refused before anything is done
    if (os::host::OpenObjectCount(os::host::ObjectKind::File) != 0 ||
        os::host::OpenObjectCount(os::host::ObjectKind::Find) != 0)
        std::abort();
    return 0;
}
