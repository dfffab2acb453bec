// The Windows side of the dialog framework: real dialogs from the program's resource
// templates, a real list view, real timers and message boxes.
#include "dialog.h"

#include <windows.h>

#include <commctrl.h>

// The framework's own names, not Windows' A/W macros.
#undef SetWindowText
#undef GetWindowText

namespace ui {
namespace {

::HWND H(HWND h) {
    return reinterpret_cast<::HWND>(h);
}
HWND Ours(::HWND h) {
    return reinterpret_cast<HWND>(h);
}
const wchar_t* W(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}

INT_PTR CALLBACK DialogProc(::HWND hwnd, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    CDialogEx* dialog = nullptr;
    if (message == WM_INITDIALOG) {
        dialog = reinterpret_cast<CDialogEx*>(lParam);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        dialog->m_hWnd = Ours(hwnd);
        return dialog->OnInitDialog();
    }
    dialog = reinterpret_cast<CDialogEx*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    if (dialog == nullptr)
        return FALSE;
    LRESULT result = 0;
    bool wantsDefault = false;
    if (!dialog->Dispatch(message, wParam, lParam, &result, &wantsDefault) || wantsDefault)
        return FALSE; // the dialog manager's own handling
    if (message == WM_QUERYDRAGICON)
        return static_cast<INT_PTR>(result);
    // A dialog procedure answers other messages through its message result.
    if (message == WM_QUERYENDSESSION)
        ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

HWND ItemOf(const CDialogEx* dialog, int id) {
    return dialog->m_hWnd != nullptr ? Ours(::GetDlgItem(H(dialog->m_hWnd), id)) : nullptr;
}

LRESULT SendList(const CListCtrl& list, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    if (list.m_pOwner == nullptr)
        return 0;
    return ::SendDlgItemMessageW(H(list.m_pOwner->m_hWnd), list.m_nId, message, wParam, lParam);
}

// The bitmap enlarged to `cx` x `cy` pixels. A new DC's stretch mode repeats pixels; a
// smoothing stretch would blend the pictures' edges with the black the mask takes away.
HBITMAP Stretched(HBITMAP bitmap, const BITMAP& drawn, int cx, int cy) {
    // GDI fails on a null handle without harm, so no step needs a guard: should one fail,
    // the images are blank or missing.
    HDC screen = ::GetDC(nullptr);
    HDC from = ::CreateCompatibleDC(screen);
    HDC to = ::CreateCompatibleDC(screen);
    HBITMAP scaled = ::CreateCompatibleBitmap(screen, cx, cy);
    ::ReleaseDC(nullptr, screen);
    HGDIOBJ fromBefore = ::SelectObject(from, bitmap);
    HGDIOBJ toBefore = ::SelectObject(to, scaled);
    ::StretchBlt(to, 0, 0, cx, cy, from, 0, 0, drawn.bmWidth, drawn.bmHeight, SRCCOPY);
    ::SelectObject(from, fromBefore);
    ::SelectObject(to, toBefore);
    ::DeleteDC(from);
    ::DeleteDC(to);
    return scaled;
}

} // namespace

// ---- CDialogEx ----

intptr_t CDialogEx::DoModal() {
    ::HWND parent = m_pParentWnd != nullptr ? H(m_pParentWnd->m_hWnd) : nullptr;
    intptr_t result =
        ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_nIDTemplate), parent,
                          DialogProc, reinterpret_cast<::LPARAM>(this));
    m_hWnd = nullptr;
    return result;
}

void CDialogEx::EndDialog(int result) {
    if (m_hWnd != nullptr)
        ::EndDialog(H(m_hWnd), result);
}

void CDialogEx::EnableItem(int id, bool enable) {
    if (HWND item = ItemOf(this, id))
        ::EnableWindow(H(item), enable ? TRUE : FALSE);
}
bool CDialogEx::IsItemEnabled(int id) const {
    HWND item = ItemOf(this, id);
    return item != nullptr && ::IsWindowEnabled(H(item));
}
int CDialogEx::GetCheck(int id) const {
    return m_hWnd != nullptr && ::IsDlgButtonChecked(H(m_hWnd), id) == BST_CHECKED ? 1 : 0;
}
void CDialogEx::SetCheck(int id, int check) {
    if (m_hWnd != nullptr)
        ::CheckDlgButton(H(m_hWnd), id, check ? BST_CHECKED : BST_UNCHECKED);
}
void CDialogEx::SetWindowText(const std::u16string& text) {
    if (m_hWnd != nullptr)
        ::SetWindowTextW(H(m_hWnd), W(text));
}
std::u16string CDialogEx::GetWindowText() const {
    if (m_hWnd == nullptr)
        return {};
    int length = ::GetWindowTextLengthW(H(m_hWnd));
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    int got = ::GetWindowTextW(H(m_hWnd), reinterpret_cast<wchar_t*>(text.data()), length + 1);
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    return text;
}
UINT_PTR CDialogEx::SetTimer(UINT_PTR id, UINT elapse) {
    return m_hWnd != nullptr ? ::SetTimer(H(m_hWnd), id, elapse, nullptr) : 0;
}
bool CDialogEx::KillTimer(UINT_PTR id) {
    return m_hWnd != nullptr && ::KillTimer(H(m_hWnd), id);
}
bool CDialogEx::AppendSystemMenuItem(UINT commandId, const std::u16string& text) {
    HMENU menu = m_hWnd != nullptr ? ::GetSystemMenu(H(m_hWnd), FALSE) : nullptr;
    if (menu == nullptr)
        return false;
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, commandId, W(text));
    return true;
}
void CDialogEx::SetIcon(HICON icon, bool big) {
    if (m_hWnd != nullptr)
        ::SendMessageW(H(m_hWnd), WM_SETICON, big ? ICON_BIG : ICON_SMALL,
                       reinterpret_cast<::LPARAM>(icon));
}
bool CDialogEx::IsIconic() const {
    return m_hWnd != nullptr && ::IsIconic(H(m_hWnd));
}
UINT CDialogEx::GetDpi() const {
    // GetDpiForWindow came with Windows 10 1607: looked up, so the program still starts
    // on older systems, where one DPI, the screen's, holds for every window.
    using GetDpiForWindowFn = ::UINT(WINAPI*)(::HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (m_hWnd == nullptr)
        return 96;
    if (getDpiForWindow != nullptr)
        return getDpiForWindow(H(m_hWnd));
    HDC dc = ::GetDC(H(m_hWnd));
    int dpi = dc != nullptr ? ::GetDeviceCaps(dc, LOGPIXELSY) : 0;
    if (dc != nullptr)
        ::ReleaseDC(H(m_hWnd), dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}
void CDialogEx::PaintIconCentred(HICON icon) {
    ::HWND hwnd = H(m_hWnd);
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(hwnd, &ps);
    ::SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<::WPARAM>(dc), 0);
    int cx = ::GetSystemMetrics(SM_CXICON);
    int cy = ::GetSystemMetrics(SM_CYICON);
    RECT rect;
    ::GetClientRect(hwnd, &rect);
    int x = (rect.right - rect.left - cx + 1) / 2;
    int y = (rect.bottom - rect.top - cy + 1) / 2;
    ::DrawIcon(dc, x, y, static_cast<::HICON>(icon));
    ::EndPaint(hwnd, &ps);
}

bool CDialogEx::BlockShutdown(const std::u16string& reason) {
    return m_hWnd != nullptr && ::ShutdownBlockReasonCreate(H(m_hWnd), W(reason));
}
void CDialogEx::AllowShutdown() {
    if (m_hWnd != nullptr)
        ::ShutdownBlockReasonDestroy(H(m_hWnd));
}

HICON LoadAppIcon(UINT id) {
    return ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
}

int detail::ShowMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                           UINT type) {
    return ::MessageBoxW(H(owner), W(text), W(caption), type);
}

// ---- CListCtrl ----

int CListCtrl::InsertColumn(int column, const std::u16string& heading, int format, int width) {
    LVCOLUMNW c{};
    c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    c.fmt = format;
    c.cx = width;
    c.pszText = const_cast<wchar_t*>(W(heading));
    c.iSubItem = column;
    return static_cast<int>(
        SendList(*this, LVM_INSERTCOLUMNW, column, reinterpret_cast<::LPARAM>(&c)));
}
int CListCtrl::InsertItem(int row, const std::u16string& text, int image) {
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(W(text));
    item.iImage = image;
    return static_cast<int>(SendList(*this, LVM_INSERTITEMW, 0, reinterpret_cast<::LPARAM>(&item)));
}
bool CListCtrl::SetItemText(int row, int column, const std::u16string& text) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(W(text));
    return SendList(*this, LVM_SETITEMTEXTW, row, reinterpret_cast<::LPARAM>(&item)) != 0;
}
std::u16string CListCtrl::GetItemText(int row, int column) const {
    // LVM_GETITEMTEXT copies at most the buffer; grow it until the text fits.
    for (size_t size = 256;; size *= 2) {
        std::u16string buffer(size, u'\0');
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = reinterpret_cast<wchar_t*>(buffer.data());
        item.cchTextMax = static_cast<int>(size);
        auto length = static_cast<size_t>(
            SendList(*this, LVM_GETITEMTEXTW, row, reinterpret_cast<::LPARAM>(&item)));
        if (length + 1 < size || size >= 65536) {
            buffer.resize(std::min(length, size));
            return buffer;
        }
    }
}
bool CListCtrl::DeleteAllItems() {
    return SendList(*this, LVM_DELETEALLITEMS, 0, 0) != 0;
}
int CListCtrl::GetItemCount() const {
    return static_cast<int>(SendList(*this, LVM_GETITEMCOUNT, 0, 0));
}
int CListCtrl::GetColumnWidth(int column) const {
    return static_cast<int>(SendList(*this, LVM_GETCOLUMNWIDTH, column, 0));
}
void CListCtrl::SetExtendedStyle(uint32_t style) {
    SendList(*this, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style);
}
uint32_t CListCtrl::GetExtendedStyle() const {
    return static_cast<uint32_t>(SendList(*this, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
}
void CListCtrl::SetImageList(CImageList* images, int which) {
    SendList(*this, LVM_SETIMAGELIST, which,
             reinterpret_cast<::LPARAM>(images != nullptr ? images->GetSafeHandle() : nullptr));
}
int CListCtrl::GetWindowWidth() const {
    if (m_pOwner == nullptr || m_pOwner->m_hWnd == nullptr)
        return 0;
    RECT rect{};
    ::GetWindowRect(::GetDlgItem(H(m_pOwner->m_hWnd), m_nId), &rect);
    return rect.right - rect.left;
}

// ---- CImageList ----

CImageList::~CImageList() {
    if (m_handle != nullptr)
        ::ImageList_Destroy(static_cast<HIMAGELIST>(m_handle));
}
bool CImageList::Create(int cx, int cy, UINT flags, int initial, int grow) {
    if (m_handle != nullptr)
        return false;
    m_handle = ::ImageList_Create(cx, cy, flags, initial, grow);
    return m_handle != nullptr;
}
int CImageList::AddBitmap(UINT bitmapId, COLORREF mask) {
    if (m_handle == nullptr)
        return -1;
    HBITMAP bitmap = ::LoadBitmapW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(bitmapId));
    int cx = 0, cy = 0;
    BITMAP drawn{};
    if (bitmap != nullptr && ::ImageList_GetIconSize(static_cast<HIMAGELIST>(m_handle), &cx, &cy) &&
        ::GetObjectW(bitmap, sizeof drawn, &drawn) != 0 && drawn.bmHeight != cy) {
        HBITMAP scaled = Stretched(bitmap, drawn, ::MulDiv(drawn.bmWidth, cy, drawn.bmHeight), cy);
        ::DeleteObject(bitmap);
        bitmap = scaled;
    }
    if (bitmap == nullptr)
        return -1;
    int first = ::ImageList_AddMasked(static_cast<HIMAGELIST>(m_handle), bitmap, mask);
    ::DeleteObject(bitmap);
    return first;
}
int CImageList::GetImageCount() const {
    return m_handle != nullptr ? ::ImageList_GetImageCount(static_cast<HIMAGELIST>(m_handle)) : 0;
}

} // namespace ui
