// A scratch folder for one fuzzing process, removed when the process ends, and the
// fuzzer's bytes written into it as a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvfuzz {

// The process's own folder under the system's temporary folder.
const std::filesystem::path& ScratchDir();
// Writes the bytes to `name` in the scratch folder and returns the file's host path.
std::filesystem::path WriteScratch(const std::string& name, const uint8_t* data, size_t size);
// A host path in the form the program passes to the platform.
std::u16string ProgramPath(const std::filesystem::path& p);

// A command line from the fuzzer's bytes: UTF-16LE code units, arguments separated by
// a zero unit, so lone surrogates come as they may from Windows.
std::vector<std::u16string> Arguments(const uint8_t* data, size_t size);
// Whether an argument, taken as a path, names something inside the working folder.
bool StaysInside(const std::u16string& arg);
// Makes the scratch folder the working folder, emptied for one input.
void EnterEmptyScratch();
// Aborts when a command line ended against the rules both tools keep: a status of its
// own, a refusal (`usage`) that says why, an argument that is not text refused with
// `usage` before anything is printed, and no file or search left open.
void CheckEnd(const std::vector<std::u16string>& args, int status, const std::vector<int>& statuses,
              int usage, const std::string& out, const std::string& err);

} // namespace qvfuzz
