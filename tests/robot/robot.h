#pragma once

// nl::robot drives a Windows program from a test the way a person at the
// screen would: start it, wait for its window, click a button or press a key,
// then read and dismiss its message boxes one by one until it ends or stops.
//
//   using namespace nl::robot;
//   Process updater = Process::Start(QuoteArgument(exe), folder);
//   HWND window = WaitForWindow(updater, L"NOVA LANTERN Update", 60000);
//   ClickButton(window, IDOK);
//   WatchOptions options;
//   options.main_title = L"NOVA LANTERN Update";
//   options.on_box = [&](std::size_t index, const std::wstring& title, const std::wstring& text) {
//       if (index == 0) standIn.Terminate();  // act while box 0 is still up
//   };
//   WatchResult result = WatchMessageBoxes(updater, options);
//   // result.ending, result.exit_code, result.boxes[i].title / .text
//
// Nothing here sends a message that could block on the program under test:
// clicks and keys are posted, text is read with a time limit. Every wait has
// a limit; programs start slowly under Wine, so pass generous ones.
// A Process still running when its object goes away is ended, so a failed
// test leaves no stray program behind (Release() keeps it running).

#include <windows.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nl::robot {

// A program the robot started or attached to.
class Process {
public:
    // CreateProcessW with `command_line` in `folder` (empty: the current one).
    // Throws std::system_error when the program cannot be started.
    static Process Start(const std::wstring& command_line, const std::wstring& folder = {});
    // A program started otherwise, e.g. by the program under test.
    static Process Attach(DWORD process_id);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    DWORD Id() const noexcept { return id_; }
    HANDLE Handle() const noexcept { return handle_; }
    bool Running() const;
    // True once the process has ended, waiting at most timeout_ms.
    bool WaitForExit(DWORD timeout_ms) const;
    // Its exit code once it has ended.
    std::optional<DWORD> ExitCode() const;
    // Ends it and waits at most wait_ms for it to be gone; true when it is.
    bool Terminate(UINT exit_code = 1, DWORD wait_ms = 10000);
    // Leaves it running when this object goes away.
    void Release() noexcept { keep_running_ = true; }

private:
    Process(HANDLE handle, DWORD id) noexcept : handle_(handle), id_(id) {}
    void Close() noexcept;

    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
    bool keep_running_ = false;
};

// One argument quoted for a command line as CommandLineToArgvW reads it back.
std::wstring QuoteArgument(std::wstring_view argument);

std::wstring WindowText(HWND window);
std::wstring ClassName(HWND window);
DWORD ProcessOfWindow(HWND window);

// Visible top-level windows of process_id (0: of every process), topmost first.
std::vector<HWND> VisibleWindows(DWORD process_id);
// The visible top-level window of process_id (0: of any process) whose title
// is exactly `title`, or null.
HWND FindWindowOf(DWORD process_id, std::wstring_view title);
// Polls FindWindowOf until found or timeout_ms passed; null then.
HWND WaitForWindow(DWORD process_id, std::wstring_view title, DWORD timeout_ms);
// The same, giving up early when the process has ended.
HWND WaitForWindow(const Process& process, std::wstring_view title, DWORD timeout_ms);

// A child control by id, or by text ("&" accelerators ignored); null if none.
HWND FindControl(HWND window, int control_id);
HWND FindControlByText(HWND window, std::wstring_view text);
// Posts BM_CLICK to the button; false when there is no such button.
bool Click(HWND button);
bool ClickButton(HWND window, int control_id);
bool ClickButtonByText(HWND window, std::wstring_view text);

// The window that has the keyboard focus in the thread of `window`, or null.
HWND FocusedControl(HWND window);

enum class Key { Enter, Space, Escape };
// Posts WM_KEYDOWN and WM_KEYUP to the control that has the focus in the
// window's thread (the window itself when none has). A program that moves
// the focus to a control after showing its window may not have done so yet:
// wait for FocusedControl first where that matters. The program's
// TranslateMessage makes the WM_CHAR from them; post_char posts one as well
// for programs whose loop does not translate.
bool PressKey(HWND window, Key key, bool post_char = false);
// Posts WM_CLOSE with the given parameters.
bool PostClose(HWND window, WPARAM wparam = 0, LPARAM lparam = 0);

// Message boxes: visible top-level windows of class #32770.
bool IsMessageBox(HWND window);
std::vector<HWND> MessageBoxes(DWORD process_id);
// The message, exactly, with its CR and LF (the static control 0xFFFF).
std::wstring MessageBoxText(HWND box);

struct BoxSeen {
    std::wstring title;
    std::wstring text;
};

enum class Ending {
    Exited,   // the process ended; exit_code holds its code
    Stopped,  // its main window was up with no message box for quiet_ms
    Timeout,  // neither within timeout_ms
};
const char* EndingName(Ending ending);

// index counts the boxes seen in this watch from 0, as in WatchResult::boxes.
using BoxCallback = std::function<void(std::size_t index, const std::wstring& title, const std::wstring& text)>;

struct WatchOptions {
    DWORD timeout_ms = 180000;
    DWORD quiet_ms = 15000;
    // How long it may stay quiet before its first box, when that is longer
    // (a program that waits a while first); 0: quiet_ms.
    DWORD first_box_ms = 0;
    DWORD poll_ms = 50;
    // The title of the program's main window, for telling that it stopped;
    // empty: any of its visible windows that is not a message box.
    std::wstring main_title;
    // Called with each box before it is dismissed. It may end the process.
    BoxCallback on_box;
    // Called once, the first time the main window is up with no box.
    std::function<void(HWND main_window)> on_main_window;
    // The button that dismisses a box; 0 leaves that to on_box. A box
    // without this button is sent WM_CLOSE.
    int button = IDOK;
    // When set, a picture of the screen is saved as box_<n>.bmp (n from 1)
    // there for each box.
    std::wstring screenshot_dir;
};

struct WatchResult {
    Ending ending = Ending::Timeout;
    DWORD exit_code = 0;
    std::vector<BoxSeen> boxes;
};

// Reads, records and dismisses the message boxes of `process` in the order
// they come, each once, until the process ends, stops or the time is up.
WatchResult WatchMessageBoxes(const Process& process, const WatchOptions& options);

// The whole screen as a 24-bit BMP file; false when it could not be saved.
bool SaveScreenshot(const std::wstring& path);

std::string Utf8(std::wstring_view text);
std::wstring Wide(std::string_view utf8);
// Text for one output line: CR, LF, tab, quote and backslash escaped C-style.
std::string EscapeLine(std::wstring_view text);

}  // namespace nl::robot
