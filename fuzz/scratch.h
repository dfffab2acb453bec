// A scratch folder for one fuzzing process, removed when the process ends, and the
// fuzzer's bytes written into it as a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qvfuzz {

// The process's own folder under the system's temporary folder.
const std::filesystem::path& ScratchDir();
// Writes the bytes to `name` in the scratch folder and returns the file's host path.
std::filesystem::path WriteScratch(const std::string& name, const uint8_t* data, size_t size);
// A host path in the form the program passes to the platform.
std::u16string ProgramPath(const std::filesystem::path& p);

} // namespace qvfuzz
