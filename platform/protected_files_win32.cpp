// Folders and files that an elevated program writes where ordinary users can reach, on
// Windows itself: a protected DACL for what it creates, and handles that tell what an
// existing name really is before anything is written through them.
#include "win32_types.h"

#include <aclapi.h>
#include <sddl.h>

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

HANDLE OpenAppendOnly(const WCHAR* path, PathRefusal* refusal) {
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
    else {
        std::wstring final = FinalPath(h), wanted = FullPath(win32::W(path));
        if (final.empty() || wanted.empty() ||
            ::CompareStringOrdinal(final.c_str(), static_cast<int>(final.size()), wanted.c_str(),
                                   static_cast<int>(wanted.size()), TRUE) != CSTR_EQUAL)
            *refusal = PathRefusal::Elsewhere;
    }
    if (*refusal != PathRefusal::None) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written,
               OVERLAPPED* overlapped) {
    return ::WriteFile(file, buffer, length, reinterpret_cast<::DWORD*>(written),
                       win32::As<::OVERLAPPED>(overlapped));
}

} // namespace os
