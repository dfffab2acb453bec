// The headless side of the dialog framework, for host tests: every control is held in
// memory, message boxes are answered from a queue the test fills, timers tick when the
// test says so, and a modal dialog runs the test's driver instead of a message loop.
#pragma once

#include "dialog.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ui::headless {

enum class ControlKind { Button, CheckBox, ListView, Icon, Static };

struct Column {
    std::u16string heading;
    int format = 0;
    int width = 0;
};

struct Control {
    ControlKind kind = ControlKind::Static;
    std::u16string text;
    bool enabled = true;
    int check = 0;
    // List views.
    int windowWidth = 0;
    std::vector<Column> columns;
    std::vector<std::vector<std::u16string>> rows; // one cell per column
    std::vector<int> rowImages;
    uint32_t extendedStyle = 0;
    CImageList* smallImages = nullptr;
};

struct MenuItem {
    UINT flags;
    UINT id;
    std::u16string text;
};

struct ShownBox {
    UINT id; // the string id, 0 when the text is no table entry
    std::u16string text;
    std::u16string caption;
    UINT type;
    int answer;
};

// Everything a headless window holds.
struct WindowState {
    CDialogEx* dialog = nullptr; // the dialog this window shows
    UINT templateId = 0;
    std::u16string caption;
    std::map<int, Control> controls;
    std::set<UINT_PTR> timers;
    bool hasSystemMenu = true;
    std::vector<MenuItem> systemMenu;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    bool iconic = false;
    UINT dpi = 96;
    int clientWidth = 800;
    int clientHeight = 600;
    // Where PaintIconCentred drew, and how often the framework's default ran.
    int iconX = -1, iconY = -1;
    int defaultCount = 0;
    bool ended = false;
    intptr_t result = 0;
    HWND owner = nullptr; // the window that owns this one, disabled while it is modal
    // The reason given to BlockShutdown, while one is given.
    bool shutdownBlocked = false;
    std::u16string shutdownReason;
};

// The dialog templates of the program's resources as this side holds them: each
// template's caption and the controls the program addresses by id.
struct TemplateControl {
    int id;
    ControlKind kind;
    const char16_t* text;
};
std::vector<TemplateControl> ControlsOf(UINT templateId);
const char16_t* CaptionOf(UINT templateId);

// The state behind a dialog's window; null when the dialog is not shown.
WindowState* StateOf(const CDialogEx& dialog);

// Runs `driver` while a dialog with `templateId` is modal: it plays the user. A
// dialog that the driver leaves open is ended with IDCANCEL when the driver returns.
// Without a driver the dialog ends at once with IDCANCEL.
void SetModalDriver(UINT templateId, std::function<void(CDialogEx&)> driver);
void ClearModalDrivers();

// Width in pixels that list views of the next shown dialogs measure.
void SetListViewWidth(int width);
// Dots per inch of the next shown dialogs' windows (96 unless set).
void SetDpi(UINT dpi);

// Queues the answer to the next message box, which must show string `id` with `type`.
void ExpectMessageBox(UINT id, UINT type, int answer);
// Answers the boxes that come when no queued answer waits, from the box's string id and
// type: for runs whose boxes cannot be foretold. An answer of 0 leaves the box
// unexpected. Empty: none.
void SetBoxAnswerer(std::function<int(UINT id, UINT type)> answerer);
// Every box shown, in order, and those that were not expected (wrong text, wrong
// buttons, or none queued); a test fails when the second list is not empty.
const std::vector<ShownBox>& ShownBoxes();
const std::vector<ShownBox>& UnexpectedBoxes();
size_t PendingBoxAnswers();
void ResetBoxes();

// What the user does: click a button or box (a check box toggles first), press the
// close box, choose a system command; and what the system does: a timer tick, which
// reaches the dialog only while that timer runs.
void Click(CDialogEx& dialog, int id);
void Close(CDialogEx& dialog);
void SystemCommand(CDialogEx& dialog, UINT command);
bool Tick(CDialogEx& dialog, UINT_PTR timerId);
LRESULT Send(CDialogEx& dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Image lists: the images held, and their width and height in pixels.
int ImageCount(const CImageList& images);
std::pair<int, int> ImageSize(const CImageList& images);

// Makes the next `count` SetTimer calls fail, as when the system has no timer left.
void FailTimers(int count);

// The string-table id of an icon that LoadAppIcon loaded.
UINT IconResourceOf(HICON icon);

} // namespace ui::headless
