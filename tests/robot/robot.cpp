#include "tests/robot/robot.h"

#include <system_error>
#include <utility>

#include "tests/fixtures/fixture_text.h"

namespace nl::robot {
namespace {

// How long a window of the program under test may take to answer a message
// sent to it; past that it counts as busy.
constexpr UINT kAnswerMs = 2000;
// How often a click on a box that is still up is repeated.
constexpr ULONGLONG kReclickMs = 1000;

ULONGLONG Now() { return GetTickCount64(); }

struct WindowSearch {
    DWORD process_id;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectVisible(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    if (IsWindowVisible(window) && (search->process_id == 0 || ProcessOfWindow(window) == search->process_id)) {
        search->found.push_back(window);
    }
    return TRUE;
}

std::wstring WithoutAmpersands(std::wstring_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

struct ControlSearch {
    std::wstring_view text;
    HWND found = nullptr;
};

BOOL CALLBACK FindByText(HWND control, LPARAM parameter) {
    auto* search = reinterpret_cast<ControlSearch*>(parameter);
    const std::wstring text = WindowText(control);
    if (text == search->text || WithoutAmpersands(text) == search->text) {
        search->found = control;
        return FALSE;
    }
    return TRUE;
}

// The program's main window: the one titled `title`, or, without a title,
// any visible window of it that is no message box.
HWND MainWindow(DWORD process_id, const std::wstring& title) {
    if (!title.empty()) return FindWindowOf(process_id, title);
    for (HWND window : VisibleWindows(process_id)) {
        if (!IsMessageBox(window)) return window;
    }
    return nullptr;
}

bool Answers(HWND window) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerMs, &result) != 0;
}

bool Gone(HWND box) { return !IsWindow(box) || !IsWindowVisible(box); }

void Dismiss(HWND box, int button) {
    if (button == 0) return;
    HWND control = GetDlgItem(box, button);
    if (control != nullptr) {
        PostMessageW(control, BM_CLICK, 0, 0);
    } else {
        PostMessageW(box, WM_CLOSE, 0, 0);
    }
}

}  // namespace

// --- Process ---------------------------------------------------------------

Process Process::Start(const std::wstring& command_line, const std::wstring& folder) {
    std::wstring line = command_line;  // CreateProcessW may write to it
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Wine now and then refuses a program file that was just copied into
    // place with "Internal error", once: that passes, as the updater's own
    // start of the new version waits it out. Anything else is reported.
    for (int attempt = 0;; ++attempt) {
        line = command_line;
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &startup, &info))
            break;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt >= 20) {
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "cannot start " + Utf8(command_line));
        }
        Sleep(50);
    }
    CloseHandle(info.hThread);
    return Process(info.hProcess, info.dwProcessId);
}

Process Process::Attach(DWORD process_id) {
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                process_id);
    if (handle == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot open process " + std::to_string(process_id));
    }
    return Process(handle, process_id);
}

Process::Process(Process&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), id_(other.id_), keep_running_(other.keep_running_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        id_ = other.id_;
        keep_running_ = other.keep_running_;
    }
    return *this;
}

Process::~Process() { Close(); }

void Process::Close() noexcept {
    if (handle_ == nullptr) return;
    if (!keep_running_ && Running()) Terminate();
    CloseHandle(std::exchange(handle_, nullptr));
}

bool Process::Running() const { return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT; }

bool Process::WaitForExit(DWORD timeout_ms) const {
    return handle_ != nullptr && WaitForSingleObject(handle_, timeout_ms) == WAIT_OBJECT_0;
}

std::optional<DWORD> Process::ExitCode() const {
    DWORD code = 0;
    if (Running() || handle_ == nullptr || !GetExitCodeProcess(handle_, &code)) return std::nullopt;
    return code;
}

bool Process::Terminate(UINT exit_code, DWORD wait_ms) {
    if (handle_ == nullptr) return true;
    if (Running()) TerminateProcess(handle_, exit_code);
    return WaitForExit(wait_ms);
}

// --- Windows and controls --------------------------------------------------

std::wstring QuoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    return fixture::QuoteArgument(argument);
}

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

std::wstring ClassName(HWND window) {
    wchar_t name[256];
    const int got = GetClassNameW(window, name, 256);
    return std::wstring(name, got > 0 ? static_cast<std::size_t>(got) : 0);
}

DWORD ProcessOfWindow(HWND window) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    return process_id;
}

std::vector<HWND> VisibleWindows(DWORD process_id) {
    WindowSearch search{process_id, {}};
    EnumWindows(CollectVisible, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FindWindowOf(DWORD process_id, std::wstring_view title) {
    for (HWND window : VisibleWindows(process_id)) {
        if (WindowText(window) == title) return window;
    }
    return nullptr;
}

HWND WaitForWindow(DWORD process_id, std::wstring_view title, DWORD timeout_ms) {
    const ULONGLONG deadline = Now() + timeout_ms;
    for (;;) {
        if (HWND window = FindWindowOf(process_id, title)) return window;
        if (Now() >= deadline) return nullptr;
        Sleep(50);
    }
}

HWND WaitForWindow(const Process& process, std::wstring_view title, DWORD timeout_ms) {
    const ULONGLONG deadline = Now() + timeout_ms;
    for (;;) {
        if (HWND window = FindWindowOf(process.Id(), title)) return window;
        if (!process.Running() || Now() >= deadline) return nullptr;
        Sleep(50);
    }
}

HWND FindControl(HWND window, int control_id) { return GetDlgItem(window, control_id); }

HWND FindControlByText(HWND window, std::wstring_view text) {
    ControlSearch search{text};
    EnumChildWindows(window, FindByText, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool Click(HWND button) { return button != nullptr && PostMessageW(button, BM_CLICK, 0, 0); }

bool ClickButton(HWND window, int control_id) { return Click(FindControl(window, control_id)); }

bool ClickButtonByText(HWND window, std::wstring_view text) { return Click(FindControlByText(window, text)); }

HWND FocusedControl(HWND window) {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gui)) return nullptr;
    return gui.hwndFocus;
}

bool PressKey(HWND window, Key key, bool post_char) {
    if (window == nullptr) return false;
    UINT vk = VK_RETURN;
    wchar_t ch = L'\r';
    switch (key) {
    case Key::Enter: vk = VK_RETURN; ch = L'\r'; break;
    case Key::Space: vk = VK_SPACE; ch = L' '; break;
    case Key::Escape: vk = VK_ESCAPE; ch = 0x1B; break;
    }
    HWND target = FocusedControl(window);
    if (target == nullptr) target = window;
    const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
    bool ok = PostMessageW(target, WM_KEYDOWN, vk, scan | 1);
    if (post_char) ok = PostMessageW(target, WM_CHAR, ch, scan | 1) && ok;
    ok = PostMessageW(target, WM_KEYUP, vk, scan | 1 | (1L << 30) | (1UL << 31)) && ok;
    return ok;
}

bool PostClose(HWND window, WPARAM wparam, LPARAM lparam) { return PostMessageW(window, WM_CLOSE, wparam, lparam); }

// --- Message boxes ---------------------------------------------------------

bool IsMessageBox(HWND window) {
    return IsWindowVisible(window) && (GetWindowLongW(window, GWL_STYLE) & WS_CHILD) == 0 &&
           ClassName(window) == L"#32770";
}

std::vector<HWND> MessageBoxes(DWORD process_id) {
    std::vector<HWND> boxes;
    for (HWND window : VisibleWindows(process_id)) {
        if (IsMessageBox(window)) boxes.push_back(window);
    }
    return boxes;
}

std::wstring MessageBoxText(HWND box) {
    HWND control = GetDlgItem(box, 0xFFFF);
    if (control == nullptr) return {};
    // Asked with a time limit, so a program that hangs cannot hang the robot.
    DWORD_PTR length = 0;
    if (SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kAnswerMs, &length)) {
        std::wstring text(length + 1, L'\0');
        DWORD_PTR got = 0;
        if (SendMessageTimeoutW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                                SMTO_ABORTIFHUNG, kAnswerMs, &got)) {
            text.resize(got);
            return text;
        }
    }
    return WindowText(control);
}

const char* EndingName(Ending ending) {
    switch (ending) {
    case Ending::Exited: return "exited";
    case Ending::Stopped: return "stopped";
    case Ending::Timeout: return "timeout";
    }
    return "?";
}

WatchResult WatchMessageBoxes(const Process& process, const WatchOptions& options) {
    WatchResult result;
    const ULONGLONG deadline = Now() + options.timeout_ms;
    ULONGLONG idle_since = 0;  // 0: not idle
    bool main_reported = false;

    auto ended = [&] {
        if (process.Running()) return false;
        result.ending = Ending::Exited;
        result.exit_code = process.ExitCode().value_or(0);
        return true;
    };

    for (;;) {
        if (ended()) return result;
        if (Now() >= deadline) {
            result.ending = Ending::Timeout;
            return result;
        }

        const std::vector<HWND> boxes = MessageBoxes(process.Id());
        if (!boxes.empty()) {
            idle_since = 0;
            HWND box = boxes.front();
            const std::size_t index = result.boxes.size();
            result.boxes.push_back({WindowText(box), MessageBoxText(box)});
            if (!options.screenshot_dir.empty()) {
                // A box is found as soon as it exists, before it has drawn its
                // text: have it paint now, so the picture shows what the user reads.
                RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
                SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, nullptr);
                SaveScreenshot(options.screenshot_dir + L"\\box_" + std::to_wstring(index + 1) + L".bmp");
            }
            if (options.on_box) options.on_box(index, result.boxes.back().title, result.boxes.back().text);

            // Wait until this box is gone so that it is read only once.
            ULONGLONG next_click = 0;
            while (!Gone(box)) {
                if (ended()) return result;
                if (Now() >= deadline) {
                    result.ending = Ending::Timeout;
                    return result;
                }
                if (Now() >= next_click) {
                    Dismiss(box, options.button);
                    next_click = Now() + kReclickMs;
                }
                Sleep(options.poll_ms);
            }
            continue;
        }

        HWND main = MainWindow(process.Id(), options.main_title);
        if (main == nullptr) {
            idle_since = 0;
        } else {
            if (!main_reported && options.on_main_window) {
                main_reported = true;
                options.on_main_window(main);
                idle_since = 0;
                continue;
            }
            if (idle_since == 0) idle_since = Now();
            const DWORD quiet = result.boxes.empty() && options.first_box_ms != 0 ? options.first_box_ms
                                                                                  : options.quiet_ms;
            if (Now() - idle_since >= quiet) {
                // Busy is not stopped: it must still answer messages.
                if (Answers(main) && MessageBoxes(process.Id()).empty() && process.Running()) {
                    result.ending = Ending::Stopped;
                    return result;
                }
                idle_since = 0;
            }
        }
        Sleep(options.poll_ms);
    }
}

// --- Output ----------------------------------------------------------------

bool SaveScreenshot(const std::wstring& path) {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != 0;
        GdiFlush();
        SelectObject(memory, old);
        const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
        const DWORD size = row * static_cast<DWORD>(height);
        BITMAPFILEHEADER header{};
        header.bfType = 0x4D42;  // "BM"
        header.bfOffBits = sizeof header + sizeof info.bmiHeader;
        header.bfSize = header.bfOffBits + size;
        info.bmiHeader.biSizeImage = size;
        HANDLE file = ok ? CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                       nullptr)
                         : INVALID_HANDLE_VALUE;
        ok = file != INVALID_HANDLE_VALUE;
        if (ok) {
            DWORD written = 0;
            ok = WriteFile(file, &header, sizeof header, &written, nullptr) &&
                 WriteFile(file, &info.bmiHeader, sizeof info.bmiHeader, &written, nullptr) &&
                 WriteFile(file, bits, size, &written, nullptr);
            CloseHandle(file);
        }
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string EscapeLine(std::wstring_view text) {
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'\r': out += L"\\r"; break;
        case L'\n': out += L"\\n"; break;
        case L'\t': out += L"\\t"; break;
        case L'"': out += L"\\\""; break;
        case L'\\': out += L"\\\\"; break;
        default: out += c;
        }
    }
    return Utf8(out);
}

}  // namespace nl::robot
