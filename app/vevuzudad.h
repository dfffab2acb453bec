// The application object: shows the main dialog and ends the program when it closes.
#pragma once

#include "ui/dialog.h"

class CVEVuzudadApp : public ui::CWinApp {
public:
    CVEVuzudadApp() = default;
    os::BOOL InitInstance() override;
};

extern CVEVuzudadApp theApp;
