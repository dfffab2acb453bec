// Files, program path, directory search and profile reading on Windows itself.
#include "win32_types.h"

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

// Hands the seam's file, search and profile calls to Win32, converting pointer types but not data,
// so the error codes a caller finds are the system's own. Search results are written straight into
// the seam's struct, which therefore has to match the Windows one field for field.
QV_SAME_LAYOUT(WIN32_FIND_DATAW, WIN32_FIND_DATAW);
QV_SAME_OFFSET(WIN32_FIND_DATAW, WIN32_FIND_DATAW, cFileName);
QV_SAME_OFFSET(WIN32_FIND_DATAW, WIN32_FIND_DATAW, nFileSizeLow);

namespace os {

namespace detail {
HANDLE CreateDiskFile(const WCHAR* path, DWORD access, DWORD shareMode, DWORD creationDisposition,
                      DWORD flagsAndAttributes) {
    // Null security attributes keep child processes from inheriting the handle.
    return ::CreateFileW(win32::W(path), access, shareMode, nullptr, creationDisposition,
                         flagsAndAttributes, nullptr);
}
} // namespace detail

BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* read, OVERLAPPED* overlapped) {
    // On a handle opened for overlapped use, FALSE with ERROR_IO_PENDING means the read is still
    // running, and buffer and overlapped must outlive it.
    return ::ReadFile(file, buffer, length, reinterpret_cast<::DWORD*>(read),
                      win32::As<::OVERLAPPED>(overlapped));
}

BOOL GetFileSizeEx(HANDLE file, int64_t* size) {
    LARGE_INTEGER li;
    if (!::GetFileSizeEx(file, &li))
        return FALSE;
    *size = li.QuadPart;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD size) {
    // A null module gives the program's own path; a result equal to size means the path was cut.
    return ::GetModuleFileNameW(static_cast<::HMODULE>(module), win32::W(buffer), size);
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    return ::FindFirstFileW(win32::W(pattern), win32::As<::WIN32_FIND_DATAW>(data));
}
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
    return ::FindNextFileW(find, win32::As<::WIN32_FIND_DATAW>(data));
}
BOOL FindClose(HANDLE find) {
    // Search handles are closed here, not through CloseHandle.
    return ::FindClose(find);
}

DWORD GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                               WCHAR* out, DWORD size, const WCHAR* file) {
    // A file name without a folder is looked for in the Windows folder, not the current one.
    return ::GetPrivateProfileStringW(win32::W(section), win32::W(key), win32::W(defaultValue),
                                      win32::W(out), size, win32::W(file));
}

std::u16string CommonAppDataFolder() {
    PWSTR path = nullptr;
    std::u16string folder;
    // The path must be freed even when the call fails, and CoTaskMemFree accepts null; a failure
    // returns an empty string.
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)))
        folder = reinterpret_cast<const char16_t*>(path);
    ::CoTaskMemFree(path);
    return folder;
}

bool StdInputIsInteractive() {
    return ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
}

std::vector<std::u16string> CommandLineArguments() {
    std::vector<std::u16string> args;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr)
        return args;
    // The strings share one block with argv, so they are copied before the single LocalFree
    // releases them all.
    for (int i = 0; i < count; ++i)
        args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    ::LocalFree(argv);
    return args;
}

} // namespace os
