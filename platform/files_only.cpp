// The seam's opening and closing for a program that reaches no device: every path is
// a file and every handle a kernel object, so neither the driver's side nor the
// simulated cards come into the program.
#include "os.h"

namespace os {

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD shareMode, void*,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    return detail::CreateDiskFile(path, access, shareMode, creationDisposition, flagsAndAttributes);
}

BOOL CloseHandle(HANDLE handle) {
    return detail::CloseKernelHandle(handle);
}

} // namespace os
