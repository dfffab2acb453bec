#include "scratch.h"

#include <algorithm>
#include <fstream>
#include <unistd.h>

namespace qvfuzz {
namespace {

struct Scratch {
    Scratch() {
        path = std::filesystem::temp_directory_path() / ("qvfuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

} // namespace

const std::filesystem::path& ScratchDir() {
    static Scratch scratch;
    return scratch.path;
}

std::filesystem::path WriteScratch(const std::string& name, const uint8_t* data, size_t size) {
    std::filesystem::path p = ScratchDir() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return p;
}

std::u16string ProgramPath(const std::filesystem::path& p) {
    std::u16string s = std::filesystem::absolute(p).u16string();
    std::replace(s.begin(), s.end(), u'/', u'\\');
    return s;
}

} // namespace qvfuzz
