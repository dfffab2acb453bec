// The driver installation thread: installs the driver package beside the program
// with the device installer's own function, loaded from the system directory only.
#include "driver_install.h"

#include "package/catalogue.h"

os::DWORD InstallDriverThreadProc(void* param) {
    auto* install = static_cast<DriverInstallParam*>(param);
    auto fail = [install] {
        install->dwError = os::GetLastError();
        install->bResult = 0;
        return 0;
    };
    // Never from the program's folder: the program runs elevated beside other files.
    os::HMODULE library =
        os::LoadLibraryExW(u"NewDev.dll", nullptr, os::LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr)
        return fail();
    auto install_driver =
        reinterpret_cast<os::PFN_DiInstallDriverW>(os::GetProcAddress(library, "DiInstallDriverW"));
    if (install_driver == nullptr) {
        fail();
        os::FreeLibrary(library);
        return 0;
    }
    os::BOOL result = install_driver(install->pOwner, theSettings.m_szPath, os::DIIRFLAG_FORCE_INF,
                                     &install->bNeedReboot);
    if (!result)
        fail();
    os::FreeLibrary(library);
    install->bResult = result;
    return 0;
}
