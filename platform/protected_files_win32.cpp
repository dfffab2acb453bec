// Folders and files that an elevated program writes where ordinary users can reach, on
// Windows itself: a protected DACL for what it creates, and handles that tell what an
// existing name really is before anything is written through them.
#include "win32_types.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace os {
namespace {

// Closes a handle however a check ends.
struct Owned {
    ::HANDLE h;
    ~Owned() {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};

// The path without Windows' "\\?\" prefix, "\\?\UNC\" standing for "\\".
std::wstring WithoutPrefix(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\" + path.substr(7);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

std::wstring FullPath(const wchar_t* path) {
    ::DWORD n = ::GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0)
        return {};
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(path, n, full.data(), nullptr);
    full.resize(n);
    return WithoutPrefix(full);
}

std::wstring FinalPath(::HANDLE h) {
    ::DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
        return {};
    std::wstring final(n, L'\0');
    n = ::GetFinalPathNameByHandleW(h, final.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    final.resize(n);
    return WithoutPrefix(final);
}

} // namespace

PathRefusal CreateProtectedFolder(const WCHAR* folder) {
    // The system and the administrators in full, users to read; nothing inherited from a
    // parent that someone may have opened up.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", SDDL_REVISION_1, &sd,
            nullptr))
        return PathRefusal::Unusable;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    BOOL created = ::CreateDirectoryW(win32::W(folder), &sa);
    ::DWORD error = ::GetLastError();
    ::LocalFree(sd);
    if (created)
        return PathRefusal::None;
    if (error != ERROR_ALREADY_EXISTS) {
        ::SetLastError(error);
        return PathRefusal::Unusable;
    }
    // What the name is now, through a handle that does not follow it.
    Owned dir{::CreateFileW(win32::W(folder), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    BY_HANDLE_FILE_INFORMATION info;
    if (dir.h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(dir.h, &info))
        return PathRefusal::Unusable;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PathRefusal::Link;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return PathRefusal::NotAFolder;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    if (::GetSecurityInfo(dir.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &held) != ERROR_SUCCESS)
        return PathRefusal::Unusable;
    bool trusted = owner != nullptr && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                                        ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    ::LocalFree(held);
    return trusted ? PathRefusal::None : PathRefusal::ForeignOwner;
}

namespace {

// Whether two paths name the same place as Windows compares names (case aside).
bool SamePath(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && !b.empty() &&
           ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

HANDLE OpenAppendOnly(const WCHAR* path, PathRefusal* refusal) {
    // The folder is judged before anything is created in it, and held without delete
    // sharing while the log is created, so that it cannot be renamed away meanwhile: a
    // refused log leaves nothing behind.
    std::wstring wanted = FullPath(win32::W(path));
    size_t cut = wanted.find_last_of(L'\\');
    std::wstring folder = cut == std::wstring::npos ? std::wstring() : wanted.substr(0, cut);
    if (folder.size() == 2 && folder[1] == L':')
        folder += L'\\';
    Owned dir{folder.empty() ? INVALID_HANDLE_VALUE
                             : ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (dir.h == INVALID_HANDLE_VALUE) {
        *refusal = PathRefusal::Unusable;
        return INVALID_HANDLE_VALUE;
    }
    if (!SamePath(FinalPath(dir.h), folder)) {
        *refusal = PathRefusal::Elsewhere;
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    ::HANDLE h = ::CreateFileW(
        win32::W(path), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *refusal = PathRefusal::Unusable;
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    *refusal = PathRefusal::None;
    if (!::GetFileInformationByHandle(h, &info))
        *refusal = PathRefusal::Unusable;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        *refusal = PathRefusal::Link;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             ::GetFileType(h) != FILE_TYPE_DISK)
        *refusal = PathRefusal::NotAFile;
    else if (info.nNumberOfLinks > 1)
        *refusal = PathRefusal::SeveralNames;
    else if (!SamePath(FinalPath(h), wanted))
        *refusal = PathRefusal::Elsewhere;
    if (*refusal != PathRefusal::None) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

HANDLE CreateFileBeside(const WCHAR* target, PathRefusal* refusal) {
    *refusal = PathRefusal::Unusable;
    std::wstring base = win32::W(target);
    ::HANDLE h = INVALID_HANDLE_VALUE;
    // A name someone else has taken, file or link, is passed over for the next one.
    for (int n = 1; h == INVALID_HANDLE_VALUE && n <= 100; ++n) {
        std::wstring path = base + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(n) + L".tmp";
        h = ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    *refusal = PathRefusal::None;
    if (!::GetFileInformationByHandle(h, &info))
        *refusal = PathRefusal::Unusable;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        *refusal = PathRefusal::Link;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             ::GetFileType(h) != FILE_TYPE_DISK)
        *refusal = PathRefusal::NotAFile;
    else if (info.nNumberOfLinks != 1)
        *refusal = PathRefusal::SeveralNames;
    if (*refusal != PathRefusal::None) {
        DeleteOpenFile(h);
        ::CloseHandle(h);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL RenameOpenFile(HANDLE file, const WCHAR* target) {
    // The rename names the file by its handle: whatever has taken the temporary name
    // since, it is this file that gets the target's name.
    std::wstring to = FullPath(win32::W(target));
    if (to.empty())
        return FALSE;
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<::DWORD>(to.size() * sizeof(wchar_t));
    to.copy(rename->FileName, to.size());
    return ::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                        static_cast<::DWORD>(buffer.size()));
}

BOOL DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                        sizeof disposition);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written,
               OVERLAPPED* overlapped) {
    return ::WriteFile(file, buffer, length, reinterpret_cast<::DWORD*>(written),
                       win32::As<::OVERLAPPED>(overlapped));
}

} // namespace os
