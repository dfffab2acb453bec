// The installation of the driver package beside the program (the catalogue's INF path),
// with the device installer's own function, on a thread of its own.
#pragma once

#include "platform/os.h"

// What the installation thread is given and reports.
struct DriverInstallParam {
    os::HWND pOwner = nullptr; // the window that owns the installer's windows
    int bResult = 0;
    int bNeedReboot = 0;
    os::DWORD dwError = 0; // Windows' error when bResult is 0
};

// The thread's start routine; the parameter is a DriverInstallParam.
os::DWORD InstallDriverThreadProc(void* param);
