// The application: shows the main dialog modally and ends the program when it closes.
#include "vevuzudad.h"

#include "vevuzudad_dlg.h"

CVEVuzudadApp theApp;

os::BOOL CVEVuzudadApp::InitInstance() {
    CWinApp::InitInstance();

    CVEVuzudadDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // Closed during a run: workers still read their fields, the device table and the
    // catalogue. End the process before anything of theirs is freed.
    if (dlg.ThreadsRunning())
        os::TerminateProcess(os::GetCurrentProcess(), 0);
    return os::FALSE;
}
