// The Windows program's entry: restricts the library search, starts the common
// controls and hands over to the application object.
#include "dialog.h"

#include <windows.h>

#include <commctrl.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    // The program runs elevated from a folder that may hold other files: libraries are
    // only ever loaded from the system directory.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
    ::InitCommonControlsEx(&controls);
    ui::CWinApp* app = ui::AfxGetApp();
    if (app != nullptr)
        app->InitInstance();
    return 0;
}
