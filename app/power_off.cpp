/*
 * Powers the machine off in two steps: it enables the shutdown privilege in the process token,
 * then requests a forced exit. The second step is reached only if the first took effect.
 */
#include "power_off.h"

#include "platform/os.h"

int PowerOffComputer() {
    os::HANDLE token = nullptr;
    if (!os::OpenProcessToken(os::GetCurrentProcess(),
                              os::TOKEN_ADJUST_PRIVILEGES | os::TOKEN_QUERY, &token))
        return 0;
    os::TOKEN_PRIVILEGES privileges{};
    os::LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege", &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = os::SE_PRIVILEGE_ENABLED;
    os::AdjustTokenPrivileges(token, os::FALSE, &privileges, 0, nullptr, nullptr);
    // AdjustTokenPrivileges succeeds even when the token lacks the privilege; only
    // the last error tells.
    bool enabled = os::GetLastError() == os::ERROR_SUCCESS;
    // Closed only after the last error was read, since this call could overwrite it.
    os::CloseHandle(token);
    if (!enabled)
        return 0;
    // EWX_FORCE ends applications without asking them, so their unsaved work is lost.
    return os::ExitWindowsEx(os::EWX_POWEROFF | os::EWX_FORCE, 0) ? 1 : 0;
}
