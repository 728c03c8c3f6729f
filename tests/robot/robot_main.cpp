// robot.exe: runs a program, clicks through its message boxes and prints them.
//
//   robot.exe --run EXE [--cwd DIR] [--click-ok] [--window TITLE] [--quiet-ms N]
//             [--timeout-ms N] [--screenshot-dir DIR] [-- ARGUMENTS...]
//
// Prints `box <n> title="..." text="..."` per message box (n from 1; CR, LF,
// tab, quote and backslash escaped), then `exit code=<n>`, `stopped` or
// `timeout`. --click-ok clicks OK (control id 1) on the main window
// (--window, default "NOVA LANTERN Update") the first time it is up.
// A program still running at the end is ended. Exit status: 0 when the
// program exited or stopped, 1 on timeout, 2 when it could not be run.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <string>

#include "tests/robot/robot.h"

namespace {

using namespace nl::robot;

void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int Usage(const std::string& problem) {
    std::fprintf(stderr,
                 "robot: %s\nusage: robot.exe --run EXE [--cwd DIR] [--click-ok] [--window TITLE] [--quiet-ms N]\n"
                 "                 [--timeout-ms N] [--screenshot-dir DIR] [-- ARGUMENTS...]\n",
                 problem.c_str());
    return 2;
}

bool ParseMs(const std::wstring& text, DWORD& ms) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
    ms = static_cast<DWORD>(std::stoul(text));
    return true;
}

int Run(int argc, wchar_t** argv) {
    std::wstring exe, cwd, window = L"NOVA LANTERN Update", arguments;
    bool click_ok = false;
    bool window_given = false;
    WatchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--") {
            for (++i; i < argc; ++i) arguments += L" " + QuoteArgument(argv[i]);
            break;
        }
        if (arg == L"--click-ok") {
            click_ok = true;
            continue;
        }
        if (i + 1 >= argc) return Usage("missing value after " + Utf8(arg));
        const std::wstring value = argv[++i];
        if (arg == L"--run") {
            exe = value;
        } else if (arg == L"--cwd") {
            cwd = value;
        } else if (arg == L"--window") {
            window = value;
            window_given = true;
        } else if (arg == L"--quiet-ms") {
            if (!ParseMs(value, options.quiet_ms)) return Usage("bad --quiet-ms");
        } else if (arg == L"--timeout-ms") {
            if (!ParseMs(value, options.timeout_ms)) return Usage("bad --timeout-ms");
        } else if (arg == L"--screenshot-dir") {
            options.screenshot_dir = value;
        } else {
            return Usage("unknown option " + Utf8(arg));
        }
    }
    if (exe.empty()) return Usage("--run is required");

    if (click_ok || window_given) options.main_title = window;
    if (click_ok) {
        options.on_main_window = [](HWND main) {
            if (!ClickButton(main, IDOK)) Print("no OK button on the main window");
        };
    }
    options.on_box = [](std::size_t index, const std::wstring& title, const std::wstring& text) {
        Print("box " + std::to_string(index + 1) + " title=\"" + EscapeLine(title) + "\" text=\"" +
              EscapeLine(text) + "\"");
    };

    Process process = Process::Start(QuoteArgument(exe) + arguments, cwd);
    const WatchResult result = WatchMessageBoxes(process, options);
    switch (result.ending) {
    case Ending::Exited: Print("exit code=" + std::to_string(result.exit_code)); return 0;
    case Ending::Stopped: Print("stopped"); return 0;
    case Ending::Timeout: Print("timeout"); return 1;
    }
    return 1;
}

}  // namespace

int main() {
    // Lines end in LF alone, for the scripts that read them.
    _setmode(_fileno(stdout), _O_BINARY);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 2;
    int status = 2;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "robot: %s\n", e.what());
    }
    LocalFree(argv);
    return status;
}
