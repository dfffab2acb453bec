// The device side of the seam over the simulated platform. Paths that are not
// device interfaces pass through to the disk.
#include "platform/os.h"

namespace os {

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD shareMode, void*,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    return detail::CreateDiskFile(path, access, shareMode, creationDisposition, flagsAndAttributes);
}

BOOL CloseHandle(HANDLE handle) { return detail::CloseKernelHandle(handle); }

} // namespace os
