// Prints the updater's figures of speed and memory, each beside what it is
// measured against, in one run. Not a test: it asserts nothing and its
// numbers are only as steady as the machine.
//
//   bench.exe [--size-mb N]      (default 512)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/win32_platform.h"
#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace {

using namespace nl;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void WriteBigFile(const std::wstring& path, std::size_t megabytes) {
    win32::UniqueFile f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < megabytes; ++i) {
        std::fill(chunk.begin(), chunk.end(), static_cast<char>(i));
        DWORD n = 0;
        WriteFile(f.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
    }
}

// The updater's replace against a plain copy followed by a flush to disk.
void ReplaceSpeed(const test::TempFolder& work, std::size_t megabytes) {
    const std::wstring staged = work / L"NL6.EX_", main = work / L"NL6.EXE", plain = work / L"plain.bin";
    WriteBigFile(staged, megabytes);
    win32::Win32Platform platform(L"bench");
    std::vector<double> ours, baseline;
    for (int round = 0; round < 3; ++round) {
        test::WriteText(main, "old");
        auto t = Clock::now();
        platform.CopyFileOver(staged, main);
        ours.push_back(MsSince(t));

        DeleteFileW(plain.c_str());
        t = Clock::now();
        CopyFileW(staged.c_str(), plain.c_str(), FALSE);
        win32::UniqueFile f(CreateFileW(plain.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        FlushFileBuffers(f.get());
        f.reset();
        baseline.push_back(MsSince(t));
    }
    const double a = Median(ours), b = Median(baseline);
    std::printf("replace %zu MB: updater %.0f ms, plain copy+flush %.0f ms, ratio %.2f (goal <= 1.10)\n", megabytes, a,
                b, a / b);
    for (const wchar_t* name : {L"NL6.EX_", L"NL6.EXE", L"plain.bin"}) DeleteFileW((work / name).c_str());
}

// A program folder with the updater, stand-ins and components.
struct Stage {
    explicit Stage(const std::wstring& bin, const wchar_t* component) {
        CopyFileW((bin + L"\\NL6Update.exe").c_str(), (folder / L"NL6Update.exe").c_str(), FALSE);
        const std::string standin = test::ReadText(bin + L"\\standin.exe");
        test::WriteText(folder / L"NL6.EXE", standin + "NLTAG:old");
        test::WriteText(folder / L"NL6.EX_", standin + "NLTAG:new");
        CopyFileW((bin + L"\\" + component).c_str(), (folder / L"Corvane.dll").c_str(), FALSE);
        CopyFileW((bin + L"\\fixture_ok.dll").c_str(), (folder / L"Lindrow.dll").c_str(), FALSE);
    }
    robot::Process Start(const std::wstring& program, const std::wstring& args = L"") const {
        return robot::Process::Start(robot::QuoteArgument(folder / program) + L" " + args, folder.Path());
    }
    test::TempFolder folder;
};

const std::wstring kUpdater = L"NOVA LANTERN Update";
const std::wstring kMain = L"Ardeko's NOVA LANTERN ";

// Longest time the update window leaves a message unanswered while the main
// application takes 5 s to close and a component 5 s to register.
void Responsiveness(const std::wstring& bin) {
    Stage stage(bin, L"fixture_slow.dll");
    robot::Process old = stage.Start(L"NL6.EXE", L"--on-close delay:5000");
    robot::WaitForWindow(old, kMain, 60000);
    robot::Process updater = stage.Start(L"NL6Update.exe");
    HWND window = robot::WaitForWindow(updater, kUpdater, 60000);

    std::atomic<bool> done{false};
    double worst = 0;
    int pings = 0;
    std::thread pinger([&] {
        while (!done) {
            const auto t = Clock::now();
            DWORD_PTR result = 0;
            if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result) && !IsWindow(window)) break;
            worst = std::max(worst, MsSince(t));
            ++pings;
            Sleep(20);
        }
    });
    robot::ClickButton(window, IDOK);
    robot::WatchOptions options;
    options.main_title = kUpdater;
    options.quiet_ms = 30000;  // the slow close and registration show no box
    const auto watched = robot::WatchMessageBoxes(updater, options);
    done = true;
    pinger.join();
    std::printf("responsiveness: longest unanswered %.0f ms over %d pings every 20 ms (goal < 100 ms); run %s\n",
                worst, pings, robot::EndingName(watched.ending));
    if (HWND w = robot::WaitForWindow(0, kMain, 30000)) robot::Process::Attach(robot::ProcessOfWindow(w));
}

// Time from OK to the new main application's window in front, against
// starting that program directly; and the updater's peak memory.
void OkToFront(const std::wstring& bin) {
    std::vector<double> direct, update;
    SIZE_T peakWorkingSet = 0, peakCommit = 0;
    for (int round = 0; round < 3; ++round) {
        {
            Stage stage(bin, L"fixture_ok.dll");
            const auto t = Clock::now();
            robot::Process app = stage.Start(L"NL6.EXE");
            while (robot::ProcessOfWindow(GetForegroundWindow()) != app.Id() ||
                   robot::WindowText(GetForegroundWindow()) != kMain) {
                if (MsSince(t) > 60000) break;
                Sleep(5);
            }
            direct.push_back(MsSince(t));
        }
        Stage stage(bin, L"fixture_ok.dll");
        robot::Process old = stage.Start(L"NL6.EXE");
        robot::WaitForWindow(old, kMain, 60000);
        robot::Process updater = stage.Start(L"NL6Update.exe");
        HWND window = robot::WaitForWindow(updater, kUpdater, 60000);
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                PROCESS_MEMORY_COUNTERS counters{sizeof counters};
                if (GetProcessMemoryInfo(updater.Handle(), &counters, sizeof counters)) {
                    peakWorkingSet = std::max(peakWorkingSet, counters.PeakWorkingSetSize);
                    peakCommit = std::max(peakCommit, counters.PeakPagefileUsage);
                }
                Sleep(5);
            }
        });
        const auto t = Clock::now();
        robot::ClickButton(window, IDOK);
        robot::WatchOptions options;
        options.main_title = kUpdater;
        options.poll_ms = 5;
        robot::WatchMessageBoxes(updater, options);
        HWND front = nullptr;
        while (MsSince(t) < 60000) {
            front = GetForegroundWindow();
            if (robot::WindowText(front) == kMain && robot::ProcessOfWindow(front) != old.Id()) break;
            Sleep(5);
        }
        update.push_back(MsSince(t));
        done = true;
        sampler.join();
        robot::Process::Attach(robot::ProcessOfWindow(front));
    }
    std::printf("OK to new version in front: %.0f ms (the robot presses the one message box); "
                "starting it directly: %.0f ms\n",
                Median(update), Median(direct));
    std::printf("updater peak memory: working set %.1f MB, private commit %.1f MB\n", peakWorkingSet / 1048576.0,
                peakCommit / 1048576.0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::size_t megabytes = 512;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::wstring(argv[i]) == L"--size-mb") megabytes = std::wcstoul(argv[i + 1], nullptr, 10);
    const std::wstring bin = test::ModuleFolder();
    test::TempFolder work;
    ReplaceSpeed(work, megabytes);
    Responsiveness(bin);
    OkToFront(bin);
    return 0;
}
