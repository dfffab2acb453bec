// The portable half of the dialog framework: the application object, message
// dispatch through the map, data exchange and message boxes by string id.
#include "dialog.h"

#include "res/resource.h"
#include "texts/strings.h"

namespace ui {

namespace {
CWinApp* g_app = nullptr;
} // namespace

CWinApp::CWinApp() {
    g_app = this;
}
CWinApp::~CWinApp() {
    if (g_app == this)
        g_app = nullptr;
}
os::BOOL CWinApp::InitInstance() {
    return os::TRUE;
}
CWinApp* AfxGetApp() {
    return g_app;
}

CDialogEx::CDialogEx(UINT templateId, CDialogEx* parent)
    : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialogEx::~CDialogEx() = default;

os::BOOL CDialogEx::OnInitDialog() {
    UpdateData(os::FALSE);
    return os::TRUE;
}

void CDialogEx::DoDataExchange(CDataExchange*) {}

void CDialogEx::OnCancel() {
    EndDialog(IDCANCEL);
}

MessageMap CDialogEx::GetMessageMap() const {
    return {nullptr, 0};
}

os::BOOL CDialogEx::UpdateData(os::BOOL saveAndValidate) {
    CDataExchange dx(this, saveAndValidate != os::FALSE);
    DoDataExchange(&dx);
    return os::TRUE;
}

void CDialogEx::Default() {
    m_bDefault = true;
}

bool CDialogEx::Dispatch(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                         bool* wantsDefault) {
    MessageMap map = GetMessageMap();
    UINT code = message == WM_COMMAND ? static_cast<UINT>((wParam >> 16) & 0xFFFF) : 0;
    UINT id = message == WM_COMMAND ? static_cast<UINT>(wParam & 0xFFFF) : 0;
    for (size_t i = 0; i < map.count; ++i) {
        const MessageMapEntry& e = map.entries[i];
        if (e.message != message || e.code != code || e.id != id)
            continue;
        bool outer = m_bDefault;
        m_bDefault = false;
        LRESULT r = e.thunk(this, wParam, lParam);
        if (wantsDefault != nullptr)
            *wantsDefault = m_bDefault;
        m_bDefault = outer;
        if (result != nullptr)
            *result = r;
        return true;
    }
    return false;
}

void DDX_Control(CDataExchange* dx, int id, CListCtrl& control) {
    control.m_pOwner = dx->m_pDlgWnd;
    control.m_nId = id;
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
    if (dx->m_bSaveAndValidate)
        value = dx->m_pDlgWnd->GetCheck(id) != 0 ? 1 : 0;
    else
        dx->m_pDlgWnd->SetCheck(id, value);
}

int AfxMessageBox(UINT id, UINT type) {
    CWinApp* app = AfxGetApp();
    HWND owner = app != nullptr && app->m_pMainWnd != nullptr ? app->m_pMainWnd->m_hWnd : nullptr;
    return detail::ShowMessageBox(owner, texts::LoadResString(id),
                                  texts::LoadResString(IDS_APP_TITLE), type);
}

} // namespace ui
