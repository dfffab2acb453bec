// Reads the program's windows from outside, as an accessibility tool would: the main
// dialog's caption, its list view's rows and cells (through the list view's own
// messages, with the text buffers in the program's memory), its controls' state and
// screen positions, and the message boxes it shows. Prints UTF-8 lines.
//
//   dialog_probe wait SECONDS      waits until the main dialog exists
//   dialog_probe list              caption, then one line per row, cells joined by " | "
//   dialog_probe controls          "ID enabled checked x y" for 1001, 1002, 1003 and 2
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

// One cell, read through a buffer in the list view's own process.
std::wstring Cell(HWND list, HANDLE process, void* remote, int row, int column) {
    const int kChars = 512;
    LVITEMW item{};
    item.iSubItem = column;
    item.cchTextMax = kChars;
    item.pszText = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + sizeof item);
    SIZE_T done = 0;
    WriteProcessMemory(process, remote, &item, sizeof item, &done);
    SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote));
    std::vector<wchar_t> text(kChars + 1, L'\0');
    ReadProcessMemory(process, item.pszText, text.data(), kChars * sizeof(wchar_t), &done);
    return text.data();
}

int List(HWND main) {
    std::printf("%s\n", Utf8(TextOf(main)).c_str());
    HWND list = GetDlgItem(main, 1000);
    DWORD pid = 0;
    GetWindowThreadProcessId(list, &pid);
    HANDLE process =
        OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process == nullptr)
        return 1;
    void* remote = VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    int columns = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
    int rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int r = 0; r < rows; ++r) {
        std::wstring line;
        for (int c = 0; c < columns; ++c)
            line += (c ? L" | " : L"") + Cell(list, process, remote, r, c);
        std::printf("%s\n", Utf8(line).c_str());
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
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
    std::fprintf(stderr, "usage: dialog_probe wait SECONDS | list | controls | box\n");
    return 2;
}
