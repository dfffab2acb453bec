/*
 * Gives each fuzz process a folder named after its process id, turns fuzzer bytes into files or
 * arguments, and checks what a run left behind. A command-line target calls Arguments, drops the
 * input unless StaysInside holds, then calls EnterEmptyScratch before writing its files, since
 * emptying would delete them. CheckEnd comes last, once the run has returned its status.
 */
#include "scratch.h"

#include "platform/host_objects.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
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
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

} // namespace

const std::filesystem::path& ScratchDir() {
    // Built on the first call and destroyed at normal exit; an abort skips the destructor, so the
    // folder then stays.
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

std::vector<std::u16string> Arguments(const uint8_t* data, size_t size) {
    std::vector<std::u16string> args(1);
    // An odd last byte is dropped. The bytes 41 00 00 00 42 00 give "A" and "B"; no bytes give one
    // empty argument.
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            args.emplace_back();
        else
            args.back() += unit;
    }
    return args;
}

bool StaysInside(const std::u16string& arg) {
    return arg.find_first_of(u"/\\:") == std::u16string::npos && arg.find(u"..") == arg.npos;
}

void EnterEmptyScratch() {
    const std::filesystem::path& dir = ScratchDir();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The old working folder was just deleted, so the process must enter the new one on every
    // input.
    if (::chdir(dir.c_str()) != 0)
        std::abort();
}

void CheckEnd(const std::vector<std::u16string>& args, int status, const std::vector<int>& statuses,
              int usage, const std::string& out, const std::string& err) {
    if (std::find(statuses.begin(), statuses.end(), status) == statuses.end())
        std::abort();
    if (status == usage && err.empty())
        std::abort();
    bool text = true;
    for (const std::u16string& a : args)
        text = text && text::FirstLoneSurrogate(a) == std::u16string::npos;
    if (!text && (status != usage || !out.empty()))
        std::abort();
    if (os::host::OpenObjectCount(os::host::ObjectKind::File) != 0 ||
        os::host::OpenObjectCount(os::host::ObjectKind::Find) != 0)
        std::abort();
}

} // namespace qvfuzz
