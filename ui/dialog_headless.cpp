// The headless side of the dialog framework: windows and controls held in memory.
#include "headless.h"

#include "res/resource.h"
#include "texts/strings.h"

#include <deque>
#include <memory>
#include <mutex>

struct os::HWND__ {
    ui::headless::WindowState state;
};

namespace ui {
namespace headless {
namespace {

struct Expected {
    UINT id;
    UINT type;
    int answer;
};

struct Globals {
    std::map<UINT, std::function<void(CDialogEx&)>> drivers;
    int listWidth = 819; // 546 dialog units at the default font's 6-pixel base unit
    UINT dpi = 96;
    std::deque<Expected> expected;
    std::function<int(UINT, UINT)> answerer;
    std::vector<ShownBox> shown;
    std::vector<ShownBox> unexpected;
    int failTimers = 0;
};
Globals& G() {
    static Globals g;
    return g;
}

struct ImageListState {
    int cx = 0, cy = 0, count = 0;
};

Control* Find(const CDialogEx* dialog, int id) {
    if (dialog == nullptr || dialog->m_hWnd == nullptr)
        return nullptr;
    auto& controls = dialog->m_hWnd->state.controls;
    auto it = controls.find(id);
    return it == controls.end() ? nullptr : &it->second;
}

Control* ListOf(const CListCtrl& list) {
    Control* c = Find(list.m_pOwner, list.m_nId);
    return c != nullptr && c->kind == ControlKind::ListView ? c : nullptr;
}

// The program's texts have ids from 100 to 199, and the application title.
UINT IdOfText(const std::u16string& text) {
    if (text.empty())
        return 0;
    for (UINT id = 100; id < 200; ++id)
        if (texts::LoadResString(id) == text)
            return id;
    return texts::LoadResString(IDS_APP_TITLE) == text ? IDS_APP_TITLE : 0;
}

} // namespace

// The controls of the program's dialog templates that the program addresses by id.
std::vector<TemplateControl> ControlsOf(UINT templateId) {
    switch (templateId) {
    case IDD_VEVUZUDAD_DIALOG:
        return {
            {IDC_UPGRADE, ControlKind::Button, u"Upgrade"},
            {IDCANCEL, ControlKind::Button, u"Exit"},
            {IDC_DEVICE_LIST, ControlKind::ListView, u""},
            {IDC_FORCE_UPGRADE, ControlKind::CheckBox, u"Force to upgrade"},
            {IDC_RELOAD_AFTER_UPGRADE, ControlKind::CheckBox, u"Reload firmware after upgrade"}};
    case IDD_ABOUTBOX:
        return {{IDOK, ControlKind::Button, u"OK"}};
    default:
        return {};
    }
}
const char16_t* CaptionOf(UINT templateId) {
    switch (templateId) {
    case IDD_VEVUZUDAD_DIALOG:
        return u"Quoravel Firmware Upgrade";
    case IDD_ABOUTBOX:
        return u"About";
    default:
        return u"";
    }
}

WindowState* StateOf(const CDialogEx& dialog) {
    return dialog.m_hWnd != nullptr ? &dialog.m_hWnd->state : nullptr;
}

void SetModalDriver(UINT templateId, std::function<void(CDialogEx&)> driver) {
    G().drivers[templateId] = std::move(driver);
}
void ClearModalDrivers() {
    G().drivers.clear();
}
void SetListViewWidth(int width) {
    G().listWidth = width;
}
void SetDpi(UINT dpi) {
    G().dpi = dpi;
}

void ExpectMessageBox(UINT id, UINT type, int answer) {
    G().expected.push_back({id, type, answer});
}
void SetBoxAnswerer(std::function<int(UINT, UINT)> answerer) {
    G().answerer = std::move(answerer);
}
const std::vector<ShownBox>& ShownBoxes() {
    return G().shown;
}
const std::vector<ShownBox>& UnexpectedBoxes() {
    return G().unexpected;
}
size_t PendingBoxAnswers() {
    return G().expected.size();
}
void ResetBoxes() {
    G().expected.clear();
    G().shown.clear();
    G().unexpected.clear();
    G().answerer = nullptr;
}

LRESULT Send(CDialogEx& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    bool wantsDefault = false;
    bool handled = dialog.Dispatch(message, wParam, lParam, &result, &wantsDefault);
    if (!handled || wantsDefault) {
        if (dialog.m_hWnd != nullptr)
            ++dialog.m_hWnd->state.defaultCount;
        // What the dialog manager does with what is left to it.
        if (message == WM_COMMAND && (wParam & 0xFFFF) == IDCANCEL)
            dialog.OnCancel();
        else if (message == WM_CLOSE)
            Send(dialog, WM_COMMAND, IDCANCEL, 0);
    }
    return result;
}

void Click(CDialogEx& dialog, int id) {
    Control* c = Find(&dialog, id);
    if (c == nullptr || !c->enabled)
        return; // a disabled control takes no click
    if (c->kind == ControlKind::CheckBox)
        c->check = c->check ? 0 : 1;
    Send(dialog, WM_COMMAND, static_cast<WPARAM>(id), 0);
}
void Close(CDialogEx& dialog) {
    Send(dialog, WM_CLOSE, 0, 0);
}
void SystemCommand(CDialogEx& dialog, UINT command) {
    Send(dialog, WM_SYSCOMMAND, command, 0);
}
bool Tick(CDialogEx& dialog, UINT_PTR timerId) {
    if (dialog.m_hWnd == nullptr || dialog.m_hWnd->state.timers.count(timerId) == 0)
        return false;
    Send(dialog, WM_TIMER, timerId, 0);
    return true;
}

int ImageCount(const CImageList& images) {
    return images.GetImageCount();
}
std::pair<int, int> ImageSize(const CImageList& images) {
    auto* s = static_cast<const ImageListState*>(images.GetSafeHandle());
    return s != nullptr ? std::pair{s->cx, s->cy} : std::pair{0, 0};
}

void FailTimers(int count) {
    G().failTimers = count;
}

UINT IconResourceOf(HICON icon) {
    return static_cast<UINT>(reinterpret_cast<uintptr_t>(icon) >> 4);
}

} // namespace headless

using headless::Control;
using headless::ControlKind;

// ---- CDialogEx ----

intptr_t CDialogEx::DoModal() {
    auto window = std::make_unique<os::HWND__>();
    headless::WindowState& s = window->state;
    s.templateId = m_nIDTemplate;
    s.caption = headless::CaptionOf(m_nIDTemplate);
    s.dpi = headless::G().dpi;
    for (const auto& t : headless::ControlsOf(m_nIDTemplate)) {
        Control c;
        c.kind = t.kind;
        c.text = t.text;
        c.windowWidth = headless::G().listWidth;
        s.controls[t.id] = c;
    }
    s.dialog = this;
    s.owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    m_hWnd = window.get();
    OnInitDialog();
    auto driver = headless::G().drivers.find(m_nIDTemplate);
    if (!s.ended && driver != headless::G().drivers.end() && driver->second)
        driver->second(*this);
    if (!s.ended)
        EndDialog(IDCANCEL);
    headless::Send(*this, WM_DESTROY, 0, 0);
    intptr_t result = s.result;
    m_hWnd = nullptr;
    return result;
}

void CDialogEx::EndDialog(int result) {
    if (m_hWnd == nullptr)
        return;
    m_hWnd->state.ended = true;
    m_hWnd->state.result = result;
    m_hWnd->state.timers.clear();
}

void CDialogEx::EnableItem(int id, bool enable) {
    if (Control* c = headless::Find(this, id))
        c->enabled = enable;
}
bool CDialogEx::IsItemEnabled(int id) const {
    Control* c = headless::Find(this, id);
    return c != nullptr && c->enabled;
}
int CDialogEx::GetCheck(int id) const {
    Control* c = headless::Find(this, id);
    return c != nullptr ? c->check : 0;
}
void CDialogEx::SetCheck(int id, int check) {
    if (Control* c = headless::Find(this, id))
        c->check = check;
}
void CDialogEx::SetWindowText(const std::u16string& text) {
    if (m_hWnd != nullptr)
        m_hWnd->state.caption = text;
}
std::u16string CDialogEx::GetWindowText() const {
    return m_hWnd != nullptr ? m_hWnd->state.caption : std::u16string();
}
UINT_PTR CDialogEx::SetTimer(UINT_PTR id, UINT) {
    if (m_hWnd == nullptr)
        return 0;
    if (headless::G().failTimers > 0) {
        --headless::G().failTimers;
        return 0;
    }
    m_hWnd->state.timers.insert(id);
    return id;
}
bool CDialogEx::KillTimer(UINT_PTR id) {
    return m_hWnd != nullptr && m_hWnd->state.timers.erase(id) != 0;
}
bool CDialogEx::AppendSystemMenuItem(UINT commandId, const std::u16string& text) {
    if (m_hWnd == nullptr || !m_hWnd->state.hasSystemMenu)
        return false;
    m_hWnd->state.systemMenu.push_back({MF_SEPARATOR, 0, {}});
    m_hWnd->state.systemMenu.push_back({MF_STRING, commandId, text});
    return true;
}
void CDialogEx::SetIcon(HICON icon, bool big) {
    if (m_hWnd != nullptr)
        (big ? m_hWnd->state.bigIcon : m_hWnd->state.smallIcon) = icon;
}
bool CDialogEx::IsIconic() const {
    return m_hWnd != nullptr && m_hWnd->state.iconic;
}
UINT CDialogEx::GetDpi() const {
    return m_hWnd != nullptr ? m_hWnd->state.dpi : 96;
}
void CDialogEx::PaintIconCentred(HICON icon) {
    if (m_hWnd == nullptr || icon == nullptr)
        return;
    const int iconSize = 32; // SM_CXICON and SM_CYICON at 96 DPI
    headless::WindowState& s = m_hWnd->state;
    s.iconX = (s.clientWidth - iconSize + 1) / 2;
    s.iconY = (s.clientHeight - iconSize + 1) / 2;
}
bool CDialogEx::BlockShutdown(const std::u16string& reason) {
    if (m_hWnd == nullptr)
        return false;
    m_hWnd->state.shutdownBlocked = true;
    m_hWnd->state.shutdownReason = reason;
    return true;
}
void CDialogEx::AllowShutdown() {
    if (m_hWnd != nullptr) {
        m_hWnd->state.shutdownBlocked = false;
        m_hWnd->state.shutdownReason.clear();
    }
}

HICON LoadAppIcon(UINT id) {
    // Any distinct non-null value stands for the loaded icon.
    return reinterpret_cast<HICON>(static_cast<uintptr_t>(id) << 4);
}

int detail::ShowMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                           UINT type) {
    // A box's own message loop goes on serving its owner, which repaints under it.
    if (owner != nullptr && owner->state.dialog != nullptr && !owner->state.ended)
        headless::Send(*owner->state.dialog, WM_PAINT, 0, 0);
    auto& g = headless::G();
    headless::ShownBox box{headless::IdOfText(text), text, caption, type, IDCANCEL};
    if (!g.expected.empty() && g.expected.front().id == box.id && g.expected.front().type == type) {
        box.answer = g.expected.front().answer;
        g.expected.pop_front();
    } else if (int answer = g.expected.empty() && g.answerer ? g.answerer(box.id, type) : 0) {
        box.answer = answer;
    } else {
        g.unexpected.push_back(box);
    }
    g.shown.push_back(box);
    return box.answer;
}

// ---- CListCtrl ----

int CListCtrl::InsertColumn(int column, const std::u16string& heading, int format, int width) {
    Control* c = headless::ListOf(*this);
    if (c == nullptr || column < 0)
        return -1;
    size_t at = std::min(static_cast<size_t>(column), c->columns.size());
    c->columns.insert(c->columns.begin() + static_cast<ptrdiff_t>(at), {heading, format, width});
    for (auto& row : c->rows)
        row.insert(row.begin() + static_cast<ptrdiff_t>(at), std::u16string());
    return static_cast<int>(at);
}
int CListCtrl::InsertItem(int row, const std::u16string& text, int image) {
    Control* c = headless::ListOf(*this);
    if (c == nullptr || row < 0)
        return -1;
    size_t at = std::min(static_cast<size_t>(row), c->rows.size());
    std::vector<std::u16string> cells(std::max<size_t>(c->columns.size(), 1));
    cells[0] = text;
    c->rows.insert(c->rows.begin() + static_cast<ptrdiff_t>(at), std::move(cells));
    c->rowImages.insert(c->rowImages.begin() + static_cast<ptrdiff_t>(at), image);
    return static_cast<int>(at);
}
bool CListCtrl::SetItemText(int row, int column, const std::u16string& text) {
    Control* c = headless::ListOf(*this);
    if (c == nullptr || row < 0 || static_cast<size_t>(row) >= c->rows.size() || column < 0 ||
        static_cast<size_t>(column) >= c->rows[static_cast<size_t>(row)].size())
        return false;
    c->rows[static_cast<size_t>(row)][static_cast<size_t>(column)] = text;
    return true;
}
std::u16string CListCtrl::GetItemText(int row, int column) const {
    Control* c = headless::ListOf(*this);
    if (c == nullptr || row < 0 || static_cast<size_t>(row) >= c->rows.size() || column < 0 ||
        static_cast<size_t>(column) >= c->rows[static_cast<size_t>(row)].size())
        return {};
    return c->rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
}
bool CListCtrl::DeleteAllItems() {
    Control* c = headless::ListOf(*this);
    if (c == nullptr)
        return false;
    c->rows.clear();
    c->rowImages.clear();
    return true;
}
int CListCtrl::GetItemCount() const {
    Control* c = headless::ListOf(*this);
    return c != nullptr ? static_cast<int>(c->rows.size()) : 0;
}
int CListCtrl::GetColumnWidth(int column) const {
    Control* c = headless::ListOf(*this);
    if (c == nullptr || column < 0 || static_cast<size_t>(column) >= c->columns.size())
        return 0;
    return c->columns[static_cast<size_t>(column)].width;
}
void CListCtrl::SetExtendedStyle(uint32_t style) {
    if (Control* c = headless::ListOf(*this))
        c->extendedStyle = style;
}
uint32_t CListCtrl::GetExtendedStyle() const {
    Control* c = headless::ListOf(*this);
    return c != nullptr ? c->extendedStyle : 0;
}
void CListCtrl::SetImageList(CImageList* images, int which) {
    Control* c = headless::ListOf(*this);
    if (c != nullptr && which == LVSIL_SMALL)
        c->smallImages = images;
}
int CListCtrl::GetWindowWidth() const {
    Control* c = headless::ListOf(*this);
    return c != nullptr ? c->windowWidth : 0;
}

// ---- CImageList ----

CImageList::~CImageList() {
    delete static_cast<headless::ImageListState*>(m_handle);
}
bool CImageList::Create(int cx, int cy, UINT, int, int) {
    if (m_handle != nullptr || cx <= 0 || cy <= 0)
        return false;
    m_handle = new headless::ImageListState{cx, cy, 0};
    return true;
}
int CImageList::AddBitmap(UINT bitmapId, COLORREF) {
    auto* s = static_cast<headless::ImageListState*>(m_handle);
    if (s == nullptr || bitmapId != IDB_CHANNEL)
        return -1;
    // The channel bitmap is two images side by side.
    int first = s->count;
    s->count += 2;
    return first;
}
int CImageList::GetImageCount() const {
    auto* s = static_cast<headless::ImageListState*>(m_handle);
    return s != nullptr ? s->count : 0;
}

} // namespace ui
