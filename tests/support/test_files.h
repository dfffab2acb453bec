// Files for tests: scratch folders and conversion to the program's path form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A path in the form the program passes to the platform: backslash-separated UTF-16.
std::u16string ProgramPath(const std::filesystem::path& p);

void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void WriteText(const std::filesystem::path& p, const std::string& text);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& p);

} // namespace qvtest
