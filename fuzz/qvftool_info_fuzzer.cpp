// `qvftool info` over any bytes as a package file, in-process.
#include "scratch.h"

#include "tools/qvftool/qvftool.h"

#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::filesystem::path file = qvfuzz::WriteScratch("p.qvf", data, size);
    std::ostringstream out, err;
    int status = qvftool::Run({u"info", qvfuzz::ProgramPath(file)}, out, err);
    if (status != qvftool::EXIT_OK && status != qvftool::EXIT_FAILED)
        std::abort();
    if (out.str().empty())
        std::abort(); // every verdict is printed
    return 0;
}
