#include "catalogue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

CQVSettings theSettings;

namespace {

constexpr char16_t kPattern[] = u"\\*.qvf";
constexpr char16_t kInfPath[] = u"\\Vistrel\\QVVistrel.inf";

// Appends `tail` to the NUL-terminated text in `buffer` of MAX_PATH characters when
// the whole result fits; leaves the buffer as it was otherwise.
bool AppendFits(os::WCHAR (&buffer)[os::MAX_PATH], const char16_t* tail) {
    size_t len = std::char_traits<char16_t>::length(buffer);
    size_t add = std::char_traits<char16_t>::length(tail);
    if (len + add >= os::MAX_PATH)
        return false;
    std::char_traits<char16_t>::copy(buffer + len, tail, add + 1);
    return true;
}

} // namespace

bool IsPackageFileName(std::u16string_view longName) {
    constexpr std::u16string_view kExtension = u".qvf";
    if (longName.size() < kExtension.size())
        return false;
    std::u16string_view tail = longName.substr(longName.size() - kExtension.size());
    return std::equal(tail.begin(), tail.end(), kExtension.begin(), [](char16_t a, char16_t b) {
        return (a >= u'A' && a <= u'Z' ? a - u'A' + u'a' : a) == b;
    });
}

CQVSettings::CQVSettings() {
    m_szPath[0] = 0;
}

CQVSettings::~CQVSettings() = default; // the bodies are freed by ClearPackages

int CQVSettings::LoadPackages() {
    os::WCHAR module[os::MAX_PATH];
    os::DWORD n = os::GetModuleFileNameW(nullptr, module, os::MAX_PATH);
    if (n == 0 || n >= os::MAX_PATH)
        return 1; // no usable program path: an empty catalogue
    std::u16string folder(module, n);
    size_t cut = folder.find_last_of(u'\\');
    folder.resize(cut == std::u16string::npos ? 0 : cut);
    return LoadPackagesFrom(folder);
}

int CQVSettings::LoadPackagesFrom(const std::u16string& folder, const PackageVerdicts& verdicts) {
    if (folder.size() >= os::MAX_PATH)
        return 1; // no room for the folder: an empty catalogue
    folder.copy(m_szPath, folder.size());
    m_szPath[folder.size()] = 0;

    os::WCHAR pattern[os::MAX_PATH];
    std::memcpy(pattern, m_szPath, sizeof pattern);
    if (AppendFits(pattern, kPattern)) {
        os::WIN32_FIND_DATAW found;
        os::HANDLE find = os::FindFirstFileW(pattern, &found);
        if (os::IsValidHandle(find)) {
            do {
                if (!IsPackageFileName(found.cFileName))
                    continue;
                os::WCHAR path[os::MAX_PATH];
                std::memcpy(path, m_szPath, sizeof path);
                if (!AppendFits(path, u"\\") || !AppendFits(path, found.cFileName))
                    continue;
                PackageRecord record{};
                PackageFailure verdict;
                ReadAndVerifyPackage(path, &record, &verdict);
                Take(&record, &verdict);
                if (verdicts)
                    verdicts(found.cFileName, verdict);
            } while (os::FindNextFileW(find, &found));
            os::FindClose(find);
        }
    }
    ReadDriverVersion();
    return 1;
}

void CQVSettings::Take(PackageRecord* record, PackageFailure* verdict) {
    if (verdict->check == PackageCheck::Passed) {
        // The catalogue's copy owns the bodies. Growth that finds no memory skips the
        // package like any other that cannot be read.
        try {
            m_vecPackages.push_back(*record);
        } catch (const std::bad_alloc&) {
            *verdict = {PackageCheck::BodyNoMemory, 0};
        }
    }
    if (verdict->check != PackageCheck::Passed)
        FreeBodies(record); // a package turned down keeps no body
}

void CQVSettings::UseFolder(const std::u16string& folder) {
    if (folder.size() >= os::MAX_PATH) {
        m_szPath[0] = 0;
        ForgetDriverVersion();
        return;
    }
    folder.copy(m_szPath, folder.size());
    m_szPath[folder.size()] = 0;
    ReadDriverVersion();
}

PackageFailure CQVSettings::AddPackage(const uint8_t* bytes, size_t size) {
    PackageRecord record{};
    PackageFailure verdict;
    ReadAndVerifyPackageBytes(bytes, size, &record, &verdict);
    Take(&record, &verdict);
    return verdict;
}

void CQVSettings::ReadDriverVersion() {
    // A folder without a driver package must not keep an earlier folder's version.
    ForgetDriverVersion();
    if (!AppendFits(m_szPath, kInfPath))
        return;
    os::WCHAR value[256];
    os::GetPrivateProfileStringW(u"Version", u"DriverVer", u"", value, 256, m_szPath);
    std::u16string text(value);
    if (text.empty())
        return;
    // "DriverVer = date,a.b.c.d": the version follows the last comma; a value
    // without a comma is taken as the version whole.
    size_t comma = text.find_last_of(u',');
    if (comma != std::u16string::npos)
        text.erase(0, comma + 1);
    uint32_t numbers[4];
    int count = 0;
    size_t pos = 0;
    while (pos <= text.size() && count < 4) {
        size_t dot = text.find(u'.', pos);
        if (dot == std::u16string::npos)
            dot = text.size();
        std::u16string piece = text.substr(pos, dot - pos);
        pos = dot + 1;
        if (piece.empty())
            continue;
        // Like a C decimal read: leading blanks and a sign are allowed, digits up to
        // the first other character count, none gives 0.
        size_t i = piece.find_first_not_of(u" \t");
        bool negative = false;
        if (i != std::u16string::npos && (piece[i] == u'-' || piece[i] == u'+'))
            negative = piece[i++] == u'-';
        uint32_t v = 0;
        for (; i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9'; ++i)
            v = v * 10 + static_cast<uint32_t>(piece[i] - u'0');
        numbers[count++] = negative ? 0u - v : v;
    }
    if (count > 0)
        m_byDriverMajor = static_cast<uint8_t>(numbers[0]);
    if (count > 1)
        m_byDriverMinor = static_cast<uint8_t>(numbers[1]);
    if (count > 3)
        m_wDriverBuild = static_cast<uint16_t>(numbers[3]);
}

const PackageRecord* CQVSettings::FindPackage(uint16_t productId, uint8_t hardwareVariant,
                                              uint8_t hardwareRev) const {
    for (const PackageRecord& p : m_vecPackages)
        if (p.Header.ProductId == productId && p.Header.HardwareVariant == hardwareVariant &&
            p.Header.HardwareRev == hardwareRev)
            return &p;
    return nullptr;
}

void CQVSettings::ClearPackages() {
    for (PackageRecord& p : m_vecPackages)
        FreeBodies(&p);
    m_vecPackages.clear();
    ForgetDriverVersion();
}

void CQVSettings::ForgetDriverVersion() {
    m_byDriverMajor = 0;
    m_byDriverMinor = 0;
    m_wDriverBuild = 0;
}

bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* bytes,
                   PackageFailure* failure) {
    // Shared for reading and writing, as the catalogue opens a package: what counts is
    // that the bytes hashed are the bytes parsed, and both are this one buffer.
    os::HANDLE file =
        os::CreateFileW(path.c_str(), os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                        nullptr, os::OPEN_EXISTING, os::FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (!os::IsValidHandle(file)) {
        *failure = {PackageCheck::CannotOpen};
        return false;
    }
    int64_t size = 0;
    bool ok = os::GetFileSizeEx(file, &size) != 0;
    *failure = {ok ? PackageCheck::Passed : PackageCheck::FileSizeUnknown};
    try {
        bytes->resize(ok ? static_cast<size_t>(size) : 0);
    } catch (const std::bad_alloc&) {
        *failure = {PackageCheck::BodyNoMemory};
        ok = false;
    } catch (const std::length_error&) {
        *failure = {PackageCheck::BodyNoMemory};
        ok = false;
    }
    for (size_t at = 0; ok && at < bytes->size();) {
        os::DWORD piece = static_cast<os::DWORD>(std::min<size_t>(bytes->size() - at, 1u << 30));
        os::DWORD got = 0;
        ok = os::ReadFile(file, bytes->data() + at, piece, &got, nullptr) && got != 0;
        at += got;
    }
    if (!ok && failure->check == PackageCheck::Passed)
        *failure = {PackageCheck::CannotOpen};
    os::CloseHandle(file);
    return ok;
}
