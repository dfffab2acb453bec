// Token privileges and the power-off request on Windows itself.
#include "win32_types.h"

// Passes token, privilege, shutdown and library calls straight to Windows, recasting the os
// structures and handles to Windows' own types. Powering off takes the calls in order: open the
// process token, look up the privilege's LUID, enable it in the token, then ask for the exit.
QV_SAME_LAYOUT(LUID, LUID);
QV_SAME_LAYOUT(TOKEN_PRIVILEGES, TOKEN_PRIVILEGES);
QV_SAME_OFFSET(TOKEN_PRIVILEGES, TOKEN_PRIVILEGES, Privileges);

namespace os {

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    return ::OpenProcessToken(process, access, token);
}
BOOL LookupPrivilegeValueW(const WCHAR* system, const WCHAR* name, LUID* luid) {
    return ::LookupPrivilegeValueW(win32::W(system), win32::W(name), win32::As<::LUID>(luid));
}
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD length,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
    // Windows returns TRUE even when the token lacks a privilege; only GetLastError then tells,
    // with ERROR_NOT_ALL_ASSIGNED, so it must be read before another call changes it.
    return ::AdjustTokenPrivileges(token, disableAll, win32::As<::TOKEN_PRIVILEGES>(newState),
                                   length, win32::As<::TOKEN_PRIVILEGES>(previousState),
                                   reinterpret_cast<::DWORD*>(returnLength));
}
BOOL GetTokenInformation(HANDLE token, int infoClass, void* info, DWORD length,
                         DWORD* returnLength) {
    return ::GetTokenInformation(token, static_cast<::TOKEN_INFORMATION_CLASS>(infoClass), info,
                                 length, reinterpret_cast<::DWORD*>(returnLength));
}
BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    return ::ExitWindowsEx(flags, reason);
}

} // namespace os

namespace os {

HMODULE LoadLibraryExW(const WCHAR* name, HANDLE file, DWORD flags) {
    return ::LoadLibraryExW(win32::W(name), file, flags);
}
FARPROC GetProcAddress(HMODULE module, const char* name) {
    // Null when the name is not exported. Otherwise the caller must cast the pointer to the
    // function's real type before calling it.
    return reinterpret_cast<FARPROC>(::GetProcAddress(static_cast<::HMODULE>(module), name));
}
BOOL FreeLibrary(HMODULE module) {
    return ::FreeLibrary(static_cast<::HMODULE>(module));
}

} // namespace os
