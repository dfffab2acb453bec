// Reads the program's windows from outside, as an accessibility tool would: the main
// dialog's caption, its list view's rows and cells (through the list view's own
// messages, with the text buffers in the program's memory), its controls' state and
// screen positions, and the message boxes it shows. Prints UTF-8 lines.
//
//   dialog_probe wait SECONDS      waits until the main dialog exists
//   dialog_probe list              caption, then one line per row, cells joined by " | "
//   dialog_probe controls          "ID enabled checked x y" for 1001, 1002, 1003 and 2
//   dialog_probe image             "x y width height #RRGGBB": the first row's image on the
//                                  screen, and the list's background colour
//   dialog_probe box               the text of the message box shown, then one line per
//                                  button: "button ID x y"; nothing without a box
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const wchar_t kTitle[] = L"Quoravel Firmware Upgrade";

std::string Utf8(const std::wstring& s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring TextOf(HWND w) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(w, buffer, 1024);
    return buffer;
}

bool IsDialog(HWND w) {
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    return std::wstring(cls) == L"#32770";
}

// The main dialog: the top-level dialog that holds the list view.
HWND FindMain() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            if (IsDialog(w) && GetDlgItem(w, 1000) != nullptr && TextOf(w).rfind(kTitle, 0) == 0) {
                *reinterpret_cast<HWND*>(p) = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// A message box: a top-level dialog without the list view, captioned with the title.
HWND FindBox() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            if (IsDialog(w) && IsWindowVisible(w) && GetDlgItem(w, 1000) == nullptr &&
                TextOf(w) == L"Quoravel Firmware Upgrade Utility") {
                *reinterpret_cast<HWND*>(p) = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// A buffer in the memory of the process that owns `window`, for the list view's
// messages whose arguments are pointers.
class Remote {
public:
    explicit Remote(HWND window) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        m_process =
            OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (m_process != nullptr)
            m_buffer = VirtualAllocEx(m_process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    }
    ~Remote() {
        if (m_buffer != nullptr)
            VirtualFreeEx(m_process, m_buffer, 0, MEM_RELEASE);
        if (m_process != nullptr)
            CloseHandle(m_process);
    }
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    bool Ready() const { return m_buffer != nullptr; }
    LPARAM Address(size_t offset = 0) const {
        return reinterpret_cast<LPARAM>(static_cast<char*>(m_buffer) + offset);
    }
    void Write(const void* data, size_t size, size_t offset = 0) const {
        SIZE_T done = 0;
        WriteProcessMemory(m_process, reinterpret_cast<void*>(Address(offset)), data, size, &done);
    }
    void Read(void* data, size_t size, size_t offset = 0) const {
        SIZE_T done = 0;
        ReadProcessMemory(m_process, reinterpret_cast<void*>(Address(offset)), data, size, &done);
    }

private:
    HANDLE m_process = nullptr;
    void* m_buffer = nullptr;
};

// One cell, read through the buffer in the list view's own process.
std::wstring Cell(HWND list, const Remote& remote, int row, int column) {
    const int kChars = 512;
    LVITEMW item{};
    item.iSubItem = column;
    item.cchTextMax = kChars;
    item.pszText = reinterpret_cast<wchar_t*>(remote.Address(sizeof item));
    remote.Write(&item, sizeof item);
    SendMessageW(list, LVM_GETITEMTEXTW, row, remote.Address());
    std::vector<wchar_t> text(kChars + 1, L'\0');
    remote.Read(text.data(), kChars * sizeof(wchar_t), sizeof item);
    return text.data();
}

int List(HWND main) {
    std::printf("%s\n", Utf8(TextOf(main)).c_str());
    HWND list = GetDlgItem(main, 1000);
    Remote remote(list);
    if (!remote.Ready())
        return 1;
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    int columns = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
    int rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int r = 0; r < rows; ++r) {
        std::wstring line;
        for (int c = 0; c < columns; ++c)
            line += (c ? L" | " : L"") + Cell(list, remote, r, c);
        std::printf("%s\n", Utf8(line).c_str());
    }
    return 0;
}

// Where the first row shows its image, on the screen, and the list's background colour
// around it: "x y width height #RRGGBB".
int Image(HWND main) {
    HWND list = GetDlgItem(main, 1000);
    Remote remote(list);
    if (!remote.Ready())
        return 1;
    RECT rect{};
    rect.left = LVIR_ICON;
    remote.Write(&rect, sizeof rect);
    if (!SendMessageW(list, LVM_GETITEMRECT, 0, remote.Address()))
        return 1;
    remote.Read(&rect, sizeof rect);
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    COLORREF background = static_cast<COLORREF>(SendMessageW(list, LVM_GETBKCOLOR, 0, 0));
    std::printf("%ld %ld %ld %ld #%02X%02X%02X\n", rect.left, rect.top, rect.right - rect.left,
                rect.bottom - rect.top, GetRValue(background), GetGValue(background),
                GetBValue(background));
    return 0;
}

int Controls(HWND main) {
    for (int id : {1001, 1002, 1003, 2}) {
        HWND item = GetDlgItem(main, id);
        RECT r{};
        GetWindowRect(item, &r);
        std::printf("%d %d %d %ld %ld\n", id, IsWindowEnabled(item) ? 1 : 0,
                    IsDlgButtonChecked(main, id) == BST_CHECKED ? 1 : 0, (r.left + r.right) / 2,
                    (r.top + r.bottom) / 2);
    }
    return 0;
}

int Box() {
    HWND box = FindBox();
    if (box == nullptr)
        return 0;
    // The box's text is its static control's (id 0xFFFF in Windows' and Wine's boxes).
    std::wstring text;
    std::vector<HWND> buttons;
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        if (std::wstring(cls) == L"Static" && !TextOf(child).empty())
            text = TextOf(child);
        if (std::wstring(cls) == L"Button" && IsWindowVisible(child))
            buttons.push_back(child);
    }
    std::printf("%s\n", Utf8(text).c_str());
    for (HWND b : buttons) {
        RECT r{};
        GetWindowRect(b, &r);
        std::printf("button %d %ld %ld\n", GetDlgCtrlID(b), (r.left + r.right) / 2,
                    (r.top + r.bottom) / 2);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"wait") {
        int seconds = argc > 2 ? _wtoi(argv[2]) : 30;
        for (int i = 0; i < seconds * 10; ++i) {
            if (FindMain() != nullptr)
                return 0;
            Sleep(100);
        }
        std::fprintf(stderr, "dialog_probe: no main dialog after %d s\n", seconds);
        return 1;
    }
    if (command == L"box")
        return Box();
    HWND main = FindMain();
    if (main == nullptr) {
        std::fprintf(stderr, "dialog_probe: no main dialog\n");
        return 1;
    }
    if (command == L"list")
        return List(main);
    if (command == L"controls")
        return Controls(main);
    if (command == L"image")
        return Image(main);
    std::fprintf(stderr, "usage: dialog_probe wait SECONDS | list | controls | image | box\n");
    return 2;
}
