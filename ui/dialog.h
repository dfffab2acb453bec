// The user-interface seam: a small dialog framework in the shape the program's
// classes expect (application object, modal dialog with a message map and data
// exchange, list control, image list, message boxes by string id, timers). The
// portable half (this header, dialog.cpp) dispatches messages through the map; the
// side chosen at link time stands behind the window operations: real windows from
// the resource templates on Windows, controls held in memory for host tests.
#pragma once

#include "platform/os.h"

#include <cstdint>
#include <string>

namespace ui {

using os::HWND;
using os::UINT;
using UINT_PTR = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using HICON = void*;
using COLORREF = uint32_t;

// Messages and notifications the program handles (Windows' values).
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT BN_CLICKED = 0;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Message box buttons and icons (Windows' values).
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;

constexpr UINT MF_STRING = 0x0;
constexpr UINT MF_SEPARATOR = 0x800;

constexpr UINT ILC_COLOR24 = 0x18;
constexpr UINT ILC_MASK = 0x1;
constexpr int LVSIL_SMALL = 1;
constexpr uint32_t LVS_EX_FULLROWSELECT = 0x20;
constexpr int LVCFMT_LEFT = 0;

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
    return r | (uint32_t{g} << 8) | (uint32_t{b} << 16);
}

class CDialogEx;
class CDataExchange;

// The application object: one global instance; the entry point calls InitInstance.
class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // The framework's own start-up; returns TRUE.
    virtual os::BOOL InitInstance();

    CDialogEx* m_pMainWnd = nullptr;
};
// The one application object, or null before it is constructed.
CWinApp* AfxGetApp();

// An image list of the list control's rows.
class CImageList {
public:
    CImageList() = default;
    ~CImageList();
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;

    bool Create(int cx, int cy, UINT flags, int initial, int grow);
    // Adds the bitmap resource `bitmapId`, scaled to the list's image height and cut into
    // images as wide as they are high, with `mask` as the transparent colour. Returns the
    // index of the first image, or -1.
    int AddBitmap(UINT bitmapId, COLORREF mask);
    int GetImageCount() const;
    void* GetSafeHandle() const { return m_handle; }

private:
    void* m_handle = nullptr;
};

// A list view in report mode, bound to a control of its dialog.
class CListCtrl {
public:
    int InsertColumn(int column, const std::u16string& heading, int format, int width);
    // Inserts a row with its first cell's text and an image; returns its index, or -1.
    int InsertItem(int row, const std::u16string& text, int image);
    bool SetItemText(int row, int column, const std::u16string& text);
    std::u16string GetItemText(int row, int column) const;
    bool DeleteAllItems();
    int GetItemCount() const;
    int GetColumnWidth(int column) const;
    void SetExtendedStyle(uint32_t style);
    uint32_t GetExtendedStyle() const;
    void SetImageList(CImageList* images, int which);
    // Width in pixels of the control's window rectangle.
    int GetWindowWidth() const;

    // Set by the data exchange.
    CDialogEx* m_pOwner = nullptr;
    int m_nId = 0;
};

// Data exchange between a dialog's controls and its fields.
class CDataExchange {
public:
    CDataExchange(CDialogEx* dialog, bool saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CDialogEx* m_pDlgWnd;
    bool m_bSaveAndValidate; // true: controls to fields
};
void DDX_Control(CDataExchange* dx, int id, CListCtrl& control);
// A check box's state as 0 (clear) or 1 (ticked).
void DDX_Check(CDataExchange* dx, int id, int& value);

// One message map entry: a message (with, for WM_COMMAND, a notification code and a
// control id) and the member that handles it, reached through a typed thunk.
struct MessageMapEntry {
    UINT message;
    UINT code;
    UINT id;
    LRESULT (*thunk)(CDialogEx* dialog, WPARAM wParam, LPARAM lParam);
};
struct MessageMap {
    const MessageMapEntry* entries;
    size_t count;
};

// The thunks, one per handler shape; `Fn` is a pointer to the derived class's member.
template <class F> struct MemberOf;
template <class D, class R, class... A> struct MemberOf<R (D::*)(A...)> { using Class = D; };
template <auto Fn> using DialogOf = typename MemberOf<decltype(Fn)>::Class;

template <auto Fn> MessageMapEntry OnMessage(UINT message) {
    return {message, 0, 0, [](CDialogEx* d, WPARAM, LPARAM) -> LRESULT {
                (static_cast<DialogOf<Fn>*>(d)->*Fn)();
                return 0;
            }};
}
template <auto Fn> MessageMapEntry OnSysCommand() {
    return {WM_SYSCOMMAND, 0, 0, [](CDialogEx* d, WPARAM w, LPARAM l) -> LRESULT {
                (static_cast<DialogOf<Fn>*>(d)->*Fn)(static_cast<UINT>(w), l);
                return 0;
            }};
}
template <auto Fn> MessageMapEntry OnTimer() {
    return {WM_TIMER, 0, 0, [](CDialogEx* d, WPARAM w, LPARAM) -> LRESULT {
                (static_cast<DialogOf<Fn>*>(d)->*Fn)(static_cast<UINT_PTR>(w));
                return 0;
            }};
}
template <auto Fn> MessageMapEntry OnQueryDragIcon() {
    return {WM_QUERYDRAGICON, 0, 0, [](CDialogEx* d, WPARAM, LPARAM) -> LRESULT {
                return reinterpret_cast<LRESULT>((static_cast<DialogOf<Fn>*>(d)->*Fn)());
            }};
}
// The answer to WM_QUERYENDSESSION: TRUE lets Windows end the session.
template <auto Fn> MessageMapEntry OnQueryEndSession() {
    return {WM_QUERYENDSESSION, 0, 0, [](CDialogEx* d, WPARAM, LPARAM) -> LRESULT {
                return (static_cast<DialogOf<Fn>*>(d)->*Fn)();
            }};
}
template <auto Fn> MessageMapEntry OnClicked(UINT id) {
    return {WM_COMMAND, BN_CLICKED, id, [](CDialogEx* d, WPARAM, LPARAM) -> LRESULT {
                (static_cast<DialogOf<Fn>*>(d)->*Fn)();
                return 0;
            }};
}

// A modal dialog from a template of the program's resources.
class CDialogEx {
public:
    explicit CDialogEx(UINT templateId, CDialogEx* parent = nullptr);
    virtual ~CDialogEx();
    CDialogEx(const CDialogEx&) = delete;
    CDialogEx& operator=(const CDialogEx&) = delete;

    // Shows the dialog and returns when it ends, with the result given to EndDialog
    // (-1 when it could not be shown).
    intptr_t DoModal();
    void EndDialog(int result);

    // Called by the framework once the dialog's controls exist; runs the data
    // exchange into the controls. Returns TRUE to let the framework set the focus.
    virtual os::BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* dx);
    // The framework's cancel handling: ends the dialog with IDCANCEL.
    virtual void OnCancel();
    // The handlers of this dialog, in the order they are looked up.
    virtual MessageMap GetMessageMap() const;

    // Runs the data exchange: TRUE reads the controls into the fields.
    os::BOOL UpdateData(os::BOOL saveAndValidate = 1);

    // Window operations.
    HWND GetSafeHwnd() const { return m_hWnd; }
    void EnableItem(int id, bool enable);
    bool IsItemEnabled(int id) const;
    int GetCheck(int id) const;
    void SetCheck(int id, int check);
    void SetWindowText(const std::u16string& text);
    std::u16string GetWindowText() const;
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse);
    bool KillTimer(UINT_PTR id);
    // Appends a separator and a command to the system menu; false when the window has none.
    bool AppendSystemMenuItem(UINT commandId, const std::u16string& text);
    void SetIcon(HICON icon, bool big);
    bool IsIconic() const;
    // The window's dots per inch: 96 at 100 %, 192 at 200 %.
    UINT GetDpi() const;
    // Paints the icon centred in the client area, as a minimised dialog does.
    void PaintIconCentred(HICON icon);
    // Tells Windows why the session must not end now, shown when a shutdown is asked
    // for (only the dialog's own thread may); AllowShutdown takes the reason back.
    bool BlockShutdown(const std::u16string& reason);
    void AllowShutdown();
    // Lets the framework handle the message being dispatched as it would without a
    // handler (the default system command, the dialog's own painting, ...).
    void Default();

    // Dispatches one message through the message map; false when no entry handles it.
    // `wantsDefault`: the handler asked for the framework's own handling as well.
    bool Dispatch(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result, bool* wantsDefault);

    UINT m_nIDTemplate;
    CDialogEx* m_pParentWnd;
    HWND m_hWnd = nullptr;

private:
    // Set by Default() while a handler runs; a message dispatched inside a handler (a
    // message box's own loop) has its own.
    bool m_bDefault = false;
};

// Loads an icon of the program's resources.
HICON LoadAppIcon(UINT id);

// Shows the text of string `id` with the application title as caption; returns the
// button pressed (IDOK, IDCANCEL, IDYES, IDNO).
int AfxMessageBox(UINT id, UINT type);

} // namespace ui

namespace ui::detail {
// The side's message box: shows `text` under `caption` with the buttons and icon of
// `type`, owned by `owner` (may be null).
int ShowMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                   UINT type);
} // namespace ui::detail
