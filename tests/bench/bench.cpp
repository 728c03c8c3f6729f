// Prints the updater's figures of speed and memory, each beside what it is
// measured against in the same run. Not a test: it asserts nothing and its
// numbers are only as steady as the machine. A figure has a goal only against
// a yardstick that does the same required work; the others tell, and are
// printed without one. The last line sums them up for scripts, those with a
// goal first:
//   bench: replace_ratio=R longest_unanswered_ms=N startup_ratio_vs_yardstick=R front_ratio_vs_job=R
//          private_over_yardstick_kb=N startup_ratio_vs_minimal=R front_ratio=R private_over_minimal_kb=N
//          exe_bytes=N registration_child_adds_ms=N  (one line)
//
//   bench.exe [--size-mb N] [--product PATH]
// --size-mb: size of the replaced executable (default 512); --product: the
// updater whose size is reported (default the one beside this program).
#include <windows.h>
#include <ole2.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "components/component_installer.h"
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
    if (v.empty()) return 0;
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
double ReplaceSpeed(const test::TempFolder& work, std::size_t megabytes) {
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
    return a / b;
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
        CopyFileW((bin + L"\\bench_minimal_window.exe").c_str(), (folder / L"minimal.exe").c_str(), FALSE);
        CopyFileW((bin + L"\\bench_yardstick.exe").c_str(), (folder / L"yardstick.exe").c_str(), FALSE);
        CopyFileW((bin + L"\\bench_updater_split.exe").c_str(), (folder / L"updater_split.exe").c_str(), FALSE);
        CopyFileW((bin + L"\\bench_registration_host.exe").c_str(), (folder / L"registration_host.exe").c_str(),
                  FALSE);
    }
    robot::Process Start(const std::wstring& program, const std::wstring& args = L"") const {
        return robot::Process::Start(robot::QuoteArgument(folder / program) + L" " + args, folder.Path());
    }
    test::TempFolder folder;
};

const std::wstring kUpdater = L"NOVA LANTERN Update";
const std::wstring kMain = L"Ardeko's NOVA LANTERN ";
const std::wstring kMinimal = L"Minimal Window";
const std::wstring kYardstick = L"Yardstick Window";

SIZE_T PeakPrivateBytes(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        return 0;
    return std::max<SIZE_T>(counters.PeakPagefileUsage, counters.PrivateUsage);
}

SIZE_T PeakWorkingSet(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.PeakWorkingSetSize : 0;
}

struct Started {
    double ms = 0;               // from CreateProcess to the window shown and answering
    double answered_at = 0;      // when it answered, on the clock of NowMs
    SIZE_T peak_private = 0;     // once it is idle with its window up
    SIZE_T peak_working_set = 0;
};

// Now, on the clock that process creation times are given in, in ms.
double NowMs() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000.0;
}

// Starts `program` of the stage and times it until its window `title` is
// visible and has answered a message; the program is ended afterwards.
Started TimeStart(const Stage& stage, const std::wstring& program, const std::wstring& title,
                  const std::wstring& args = L"") {
    Started out;
    const auto t = Clock::now();
    robot::Process process = stage.Start(program, args);
    HWND window = nullptr;
    while ((window = robot::FindWindowOf(process.Id(), title)) == nullptr && MsSince(t) < 60000) Sleep(1);
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result);
    out.ms = MsSince(t);
    out.answered_at = NowMs();
    Sleep(200);  // let it settle before reading its memory
    out.peak_private = PeakPrivateBytes(process.Handle());
    out.peak_working_set = PeakWorkingSet(process.Handle());
    process.Terminate();
    return out;
}

// The numbers of the one line that a program of the split wrote to `path`
// (none when it wrote nothing); the file is removed.
std::vector<double> ReadSplit(const std::wstring& path) {
    std::vector<double> marks;
    const std::string text = test::ReadText(path);
    DeleteFileW(path.c_str());
    const char* p = text.c_str();
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        marks.push_back(v);
        p = end;
    }
    return marks;
}

struct StartUpFigures {
    double ratio = 0;             // against the yardstick
    double ratio_vs_minimal = 0;  // against the minimal window
    SIZE_T minimal_private = 0;
};

constexpr int kStartRounds = 11;

// Where the start-up goes: the benchmark's own build of the updater (the same
// sources with its time stamps switched on) and the yardstick each write when
// they reached each step; the time to answering is the benchmark's own.
void StartUpSplit(const Stage& stage) {
    // process start to wWinMain, loader hardened, platform ready, window made, first paint, answering, in all
    std::vector<double> ours[7], yardstick[5];
    for (int turn = 0; turn < 2 * kStartRounds; ++turn) {
        if ((turn + turn / 2) % 2 == 0) {  // each first in every other round
            const Started u = TimeStart(stage, L"updater_split.exe", kUpdater);
            const std::vector<double> m = ReadSplit(stage.folder / L"startup-split.txt");
            if (m.size() == 6) {
                for (int i = 0; i < 5; ++i) ours[i].push_back(m[i + 1] - m[i]);
                ours[5].push_back(u.answered_at - m[5]);
                ours[6].push_back(u.answered_at - m[0]);
            }
        } else {
            const Started y = TimeStart(stage, L"yardstick.exe", kYardstick, L"--split");
            const std::vector<double> n = ReadSplit(stage.folder / L"yardstick-split.txt");
            if (n.size() == 4) {
                for (int i = 0; i < 3; ++i) yardstick[i].push_back(n[i + 1] - n[i]);
                yardstick[3].push_back(y.answered_at - n[3]);
                yardstick[4].push_back(y.answered_at - n[0]);
            }
        }
    }
    std::printf("start-up split, medians of %zu starts of the benchmark's build of the updater and %zu of the "
                "yardstick (ms; each step's own median, so they need not add up):\n"
                "  process start to wWinMain: updater %.2f, yardstick %.2f\n"
                "  loader hardening: updater %.2f\n"
                "  platform set-up: updater %.2f\n"
                "  window and controls: updater %.2f, yardstick %.2f (from wWinMain)\n"
                "  shown and first paint: updater %.2f, yardstick %.2f\n"
                "  first paint to answering the benchmark: updater %.2f, yardstick %.2f\n"
                "  in all, from process start: updater %.2f, yardstick %.2f\n",
                ours[0].size(), yardstick[0].size(), Median(ours[0]), Median(yardstick[0]), Median(ours[1]),
                Median(ours[2]), Median(ours[3]), Median(yardstick[1]), Median(ours[4]), Median(yardstick[2]),
                Median(ours[5]), Median(yardstick[3]), Median(ours[6]), Median(yardstick[4]));
}

// Start-up of the updater (to its window shown and answering) against the
// yardstick, which shows the same window in the least code, and against the
// minimal one-window program, all built the same way; the three alternate.
StartUpFigures StartUp(const std::wstring& bin) {
    Stage stage(bin, L"fixture_ok.dll");
    std::vector<double> ours, like, minimal;
    SIZE_T minimalPrivate = 0, minimalWorkingSet = 0, ourPrivate = 0, likePrivate = 0;
    TimeStart(stage, L"minimal.exe", kMinimal);  // the first start of any program pays for loading Wine's DLLs
    // Each takes each place in a round in turn: a start right after another
    // program has ended shares the machine with what Wine still does for
    // that one.
    for (int turn = 0; turn < 3 * kStartRounds; ++turn) {
        switch ((turn + turn / 3) % 3) {
        case 0: {
            const Started m = TimeStart(stage, L"minimal.exe", kMinimal);
            minimal.push_back(m.ms);
            minimalPrivate = std::max(minimalPrivate, m.peak_private);
            minimalWorkingSet = std::max(minimalWorkingSet, m.peak_working_set);
            break;
        }
        case 1: {
            const Started y = TimeStart(stage, L"yardstick.exe", kYardstick);
            like.push_back(y.ms);
            likePrivate = std::max(likePrivate, y.peak_private);
            break;
        }
        default: {
            const Started u = TimeStart(stage, L"NL6Update.exe", kUpdater);
            ours.push_back(u.ms);
            ourPrivate = std::max(ourPrivate, u.peak_private);
        }
        }
    }
    const double a = Median(ours), b = Median(like), c = Median(minimal);
    std::printf("start-up to window shown and answering: updater %.0f ms, yardstick (the same window, least code) "
                "%.0f ms, ratio %.2f (goal <= 1.10)\n",
                a, b, a / b);
    std::printf("start-up against the minimal window (no control, no font, no manifest): %.0f ms, ratio %.2f "
                "(no goal: it does less than the updater must)\n",
                c, a / c);
    std::printf("idle, peak private: updater %.0f KB, yardstick %.0f KB, minimal window %.0f KB (peak working set "
                "%.1f MB)\n",
                ourPrivate / 1024.0, likePrivate / 1024.0, minimalPrivate / 1024.0, minimalWorkingSet / 1048576.0);
    StartUpSplit(stage);
    return {a / b, a / c, minimalPrivate};
}

// Longest time the update window leaves a message unanswered while the main
// application takes 5 s to close and a component 5 s to register.
double Responsiveness(const std::wstring& bin) {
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
    if (HWND w = test::WaitForWindowIn(stage.folder.Path(), kMain, 30000))
        robot::Process::Attach(robot::ProcessOfWindow(w));
    return worst;
}

// The new main application's window in front, not the old one's: the
// process that shows it, or 0. Asked every millisecond, it reads a window's
// title only when another window has come to the front: reading it is a
// message to that window's thread, and in the updater's rounds the window in
// front is the updater's own, which the job's rounds have no window to match.
class NewVersionInFront {
public:
    explicit NewVersionInFront(DWORD oldProcess) : oldProcess_(oldProcess) {}
    DWORD operator()() {
        HWND front = GetForegroundWindow();
        if (front != last_) {
            last_ = front;
            const DWORD process = robot::ProcessOfWindow(front);
            found_ = robot::WindowText(front) == kMain && process != oldProcess_ ? process : 0;
        }
        return found_;
    }

private:
    DWORD oldProcess_;
    HWND last_ = nullptr;
    DWORD found_ = 0;
};

// When `process` was created, on the clock of NowMs; 0 when it cannot be told.
double ProcessCreatedMs(DWORD process) {
    win32::UniqueHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!handle || !GetProcessTimes(handle.get(), &created, &exited, &kernel, &user)) return 0;
    return ((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime) / 10000.0;
}

// Watches, from another thread, for the new version's window in front, and
// notes when it came and when its process was created.
class FrontWatch {
public:
    explicit FrontWatch(DWORD oldProcess, std::function<void()> alsoEachMs = {})
        : thread_([this, oldProcess, alsoEachMs] {
              NewVersionInFront newVersionInFront(oldProcess);
              while (!done_) {
                  if (inFrontMs_ == 0) {
                      if (const DWORD process = newVersionInFront()) {
                          inFrontMs_ = NowMs();
                          createdMs_ = ProcessCreatedMs(process);
                          process_ = process;
                      }
                  }
                  if (alsoEachMs) alsoEachMs();
                  Sleep(1);
              }
          }) {}
    ~FrontWatch() { Stop(); }
    // Waits at most timeout_ms for the window in front; true when it came.
    bool Wait(DWORD timeout_ms) {
        const ULONGLONG start = GetTickCount64();
        while (inFrontMs_ == 0 && GetTickCount64() - start < timeout_ms) Sleep(2);
        return inFrontMs_ != 0;
    }
    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double InFrontMs() const { return inFrontMs_; }
    double CreatedMs() const { return createdMs_; }
    DWORD Process() const { return process_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> inFrontMs_{0}, createdMs_{0};
    std::atomic<DWORD> process_{0};
    std::thread thread_;
};

// Copies as the job must: a new file beside the destination, written and
// flushed to disk, then renamed over it; the source is removed.
void MoveFlushed(const std::wstring& from, const std::wstring& to) {
    const std::wstring partial = to + L".partial";
    CopyFileW(from.c_str(), partial.c_str(), FALSE);
    {
        win32::UniqueFile f(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        FlushFileBuffers(f.get());
    }
    MoveFileExW(partial.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    DeleteFileW(from.c_str());
}

// A registration entry run as the system's registration tool runs it, and
// so as the updater must: with OLE initialised on its thread, since controls
// register their component categories through COM.
DWORD WINAPI RegisterWithOle(LPVOID entry) {
    const HRESULT ole = OleInitialize(nullptr);
    const DWORD status = reinterpret_cast<LPTHREAD_START_ROUTINE>(entry)(nullptr);
    if (SUCCEEDED(ole)) OleUninitialize();
    return status;
}

// Registers the library in a process of its own, as the system's
// registration host does: started for it, waited for at most ten seconds.
void RegisterInItsOwnProcess(const Stage& stage, const std::wstring& library) {
    const std::wstring host = stage.folder / L"registration_host.exe";
    // The host takes the rest of its command line as the path, spaces and all.
    std::wstring line = L"\"" + host + L"\" " + library;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(host.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    CloseHandle(pi.hThread);
    win32::UniqueHandle process(pi.hProcess);
    if (WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 1);
}

// The job's own work alone, with no window and nothing else: each component
// moved into the shared folder with a flush and registered in a process of
// its own with OLE; NL6.EXE replaced; the new version started and waited for
// until its window is in front. Returns the process it started.
DWORD DoTheJob(const Stage& stage) {
    const std::wstring shared = stage.folder / L"ArdekoSys";
    CreateDirectoryW(shared.c_str(), nullptr);
    for (const wchar_t* name : {L"Corvane.dll", L"Lindrow.dll"}) {
        const std::wstring installed = shared + L"\\" + name;
        MoveFlushed(stage.folder / name, installed);
        RegisterInItsOwnProcess(stage, installed);
    }
    MoveFlushed(stage.folder / L"NL6.EX_", stage.folder / L"NL6.EXE");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    const std::wstring exe = stage.folder / L"NL6.EXE";
    std::wstring line = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, stage.folder.Path().c_str(),
                        &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    win32::UniqueHandle process(pi.hProcess);
    WaitForInputIdle(process.get(), 10000);
    HWND window = nullptr;
    for (int i = 0; i < 1000 && (window = robot::FindWindowOf(pi.dwProcessId, kMain)) == nullptr; ++i) Sleep(10);
    SetForegroundWindow(window);
    return pi.dwProcessId;
}

// What a registration in a process of its own adds over one in this
// process: the updater's registration of one component through its
// registration child, against loading the same library here and running
// its entry on a thread with OLE, as registrations ran before. Medians.
double ChildRegistrationCostMs(const std::wstring& bin) {
    Stage stage(bin, L"fixture_ok.dll");
    const std::wstring shared = stage.folder / L"ArdekoSys";
    CreateDirectoryW(shared.c_str(), nullptr);
    const std::wstring child = shared + L"\\Corvane.dll";
    const std::wstring here = shared + L"\\Lindrow.dll";
    CopyFileW((bin + L"\\fixture_ok.dll").c_str(), child.c_str(), FALSE);
    CopyFileW((bin + L"\\fixture_ok.dll").c_str(), here.c_str(), FALSE);
    win32::Win32Platform platform(kUpdater);
    platform.SetRegistrationProgram(stage.folder / L"NL6Update.exe");
    ComponentInstaller installer(platform);
    std::vector<double> inChild, inProcess;
    for (int round = 0; round < 11; ++round) {
        auto start = Clock::now();
        if (!installer.gRegisterOcxDll(child, L"")) std::printf("registration child, round %d: failed\n", round + 1);
        inChild.push_back(MsSince(start));
        start = Clock::now();
        HMODULE library = LoadLibraryExW(here.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        auto entry = reinterpret_cast<LPTHREAD_START_ROUTINE>(
            reinterpret_cast<void*>(GetProcAddress(library, "DllRegisterServer")));
        win32::UniqueHandle thread(
            CreateThread(nullptr, 0, RegisterWithOle, reinterpret_cast<LPVOID>(entry), 0, nullptr));
        WaitForSingleObject(thread.get(), 10000);
        FreeLibrary(library);
        inProcess.push_back(MsSince(start));
    }
    const double a = Median(inChild), b = Median(inProcess);
    std::printf("a registration in its own process (the updater's registration child): %.0f ms; in this process, "
                "on a thread with OLE: %.0f ms; it adds %.0f ms (no goal)\n",
                a, b, a - b);
    return a - b;
}

struct FrontFigures {
    double ratio = 0;         // against starting the new version directly
    double ratio_vs_job = 0;  // against the job's own work alone
    SIZE_T peak_private = 0;
};

// Time from the dismissal of the last message box to the new main
// application's window in front, against starting that program directly and
// against the job's own work done by a program with no window; and the
// updater's peak memory through the whole run. The robot's time to notice
// and answer the box is left out: it is not the updater's. Each is also split
// at the new version's process creation, to tell the work before the start
// from the start itself.
FrontFigures OkToFront(const std::wstring& bin) {
    std::vector<double> direct, job, update;
    std::vector<double> directStart, jobStart, updateStart, jobWork, updateWork;
    SIZE_T peakWorkingSet = 0, peakPrivate = 0;  // the highest over the memory rounds
    // Fifteen timed rounds, then three that read the updater's memory: reading
    // another process's memory is a request to the wineserver, which every
    // starting program also waits on, so it is left out of the timed ones.
    // Wine's figure is the memory in use at the moment of a sample, and one
    // round's samples fell short of its peak by up to 1 MB now and then: a
    // miss only ever lowers the figure, so the highest of three is taken, as
    // for the yardstick.
    // Fifteen rather than five: one round's time to the window in front
    // varies by tens of milliseconds, mostly in the new version's own start,
    // and a median of five moved the ratio against the job by about 0.07
    // (one standard deviation) between sets of rounds of one run, more than
    // the updater's own differences being measured; of fifteen, by about 0.04.
    constexpr int kTimedRounds = 15, kMemoryRounds = 3;
    for (int round = 0; round < kTimedRounds + kMemoryRounds; ++round) {
        const bool timed = round < kTimedRounds;
        if (timed) {
            Stage stage(bin, L"fixture_ok.dll");
            FrontWatch watch(0);
            const double t = NowMs();
            robot::Process app = stage.Start(L"NL6.EXE");
            if (watch.Wait(60000)) {
                direct.push_back(watch.InFrontMs() - t);
                directStart.push_back(watch.InFrontMs() - watch.CreatedMs());
            }
        }
        if (timed) {
            Stage stage(bin, L"fixture_ok.dll");
            FrontWatch watch(0);
            const double t = NowMs();
            const DWORD started = DoTheJob(stage);
            if (watch.Wait(60000)) {
                job.push_back(watch.InFrontMs() - t);
                jobStart.push_back(watch.InFrontMs() - watch.CreatedMs());
                jobWork.push_back(watch.CreatedMs() - t);
            }
            if (started != 0) robot::Process::Attach(started);
        }
        Stage stage(bin, L"fixture_ok.dll");
        robot::Process old = stage.Start(L"NL6.EXE");
        robot::WaitForWindow(old, kMain, 60000);
        robot::Process updater = stage.Start(L"NL6Update.exe");
        HWND window = robot::WaitForWindow(updater, kUpdater, 60000);

        std::atomic<double> lastBox{0};
        FrontWatch watch(old.Id());
        // The memory round samples on a thread that does nothing else, as
        // for the yardstick: a peak lasts some milliseconds, and a look at
        // the windows between samples missed it now and then.
        std::atomic<bool> sampling{!timed};
        std::thread sampler([&] {
            while (sampling) {
                peakWorkingSet = std::max(peakWorkingSet, PeakWorkingSet(updater.Handle()));
                peakPrivate = std::max(peakPrivate, PeakPrivateBytes(updater.Handle()));
                Sleep(1);
            }
        });
        robot::ClickButton(window, IDOK);
        robot::WatchOptions options;
        options.main_title = kUpdater;
        // Each look asks the updater's windows for their titles, a message
        // its thread must answer while it works; the job's rounds have no
        // robot. Looking seldom keeps that load out of the figure; the
        // robot's time to notice a box is not counted anyway.
        options.poll_ms = 500;
        // Called right before the robot posts the box's OK.
        options.on_box = [&](std::size_t, const std::wstring&, const std::wstring&) { lastBox = NowMs(); };
        const auto watched = robot::WatchMessageBoxes(updater, options);
        const bool inFront = watch.Wait(60000);
        watch.Stop();
        sampling = false;
        sampler.join();
        if (watched.boxes.empty() || !inFront) {
            std::printf("OK to front, round %d: no box or no new version in front (run %s)\n", round + 1,
                        robot::EndingName(watched.ending));
        } else if (timed) {
            update.push_back(watch.InFrontMs() - lastBox);
            updateStart.push_back(watch.InFrontMs() - watch.CreatedMs());
            updateWork.push_back(watch.CreatedMs() - lastBox);
        }
        if (HWND w = test::WaitForWindowIn(stage.folder.Path(), kMain, 0))
            robot::Process::Attach(robot::ProcessOfWindow(w));
    }
    const double a = Median(update), b = Median(direct), c = Median(job);
    std::printf("last box dismissed to new version in front: %.0f ms (%zu runs); the job's own work alone, with no "
                "window, to the same window in front: %.0f ms; ratio %.2f (goal <= 1.10)\n",
                a, update.size(), c, c > 0 ? a / c : 0);
    std::printf("the same against starting it directly: %.0f ms; ratio %.2f (no goal: a direct start does none of "
                "the job)\n",
                b, b > 0 ? a / b : 0);
    std::printf("split at the new version's process creation (medians): work before it: updater %.0f ms, job alone "
                "%.0f ms; creation to window in front: updater %.0f ms, job alone %.0f ms, direct %.0f ms\n",
                Median(updateWork), Median(jobWork), Median(updateStart), Median(jobStart), Median(directStart));
    std::printf("updater through a whole run (highest of %d): peak private %.0f KB, peak working set %.1f MB "
                "(the working set counts Wine's own mappings: shown, not judged)\n",
                kMemoryRounds, peakPrivate / 1024.0, peakWorkingSet / 1048576.0);
    return {b > 0 ? a / b : 0, c > 0 ? a / c : 0, peakPrivate};
}

// The yardstick's peak private bytes through its work: its window up, the
// two components registered, each in a process of its own. Sampled as the
// updater's are, every millisecond on a thread that does nothing else (its
// work takes some tens of milliseconds: a slower look misses its peak), since
// Wine's figure is the memory in use at that moment. The highest of three
// runs after one that loads Wine's libraries: a missed peak only lowers it.
SIZE_T YardstickPeakPrivate(const std::wstring& bin) {
    constexpr int kRounds = 3;  // after the first
    SIZE_T highest = 0;
    for (int round = 0; round <= kRounds; ++round) {
        Stage stage(bin, L"fixture_ok.dll");
        robot::Process yardstick = stage.Start(L"yardstick.exe", L"--components");
        std::atomic<bool> done{false};
        SIZE_T peak = 0;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, PeakPrivateBytes(yardstick.Handle()));
                Sleep(1);
            }
        });
        if (robot::WaitForWindow(yardstick, L"Yardstick Window done", 60000) == nullptr)
            std::printf("yardstick, round %d: its work did not end\n", round + 1);
        Sleep(50);
        done = true;
        sampler.join();
        yardstick.Terminate();
        if (round > 0) highest = std::max(highest, peak);
    }
    std::printf("yardstick (the same window and manifest, two components each registered in a process of its own): peak "
                "private %.0f KB (highest of %d)\n",
                highest / 1024.0, kRounds);
    return highest;
}

long long FileBytes(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::size_t megabytes = 512;
    const std::wstring bin = test::ModuleFolder();
    std::wstring product = bin + L"\\NL6Update.exe";
    for (int i = 1; i + 1 < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--size-mb") megabytes = std::wcstoul(argv[++i], nullptr, 10);
        else if (arg == L"--product") product = argv[++i];
    }
    test::TempFolder work;
    const double replace = ReplaceSpeed(work, megabytes);
    const double unanswered = Responsiveness(bin);
    const StartUpFigures startup = StartUp(bin);
    const FrontFigures front = OkToFront(bin);
    const double childCost = ChildRegistrationCostMs(bin);
    const long long overMinimal =
        (static_cast<long long>(front.peak_private) - static_cast<long long>(startup.minimal_private)) / 1024;
    const SIZE_T yardstick = YardstickPeakPrivate(bin);
    const long long overYardstick =
        (static_cast<long long>(front.peak_private) - static_cast<long long>(yardstick)) / 1024;
    std::printf("updater peak private bytes over the yardstick's: %lld KB (goal <= 512)\n", overYardstick);
    std::printf("updater peak private bytes over the minimal window's: %lld KB (no goal: the minimal window has no "
                "control, no manifest and no component)\n",
                overMinimal);
    const long long exeBytes = FileBytes(product);
    std::printf("footprint: %s is %lld bytes\n", robot::Utf8(product).c_str(), exeBytes);
    std::printf("bench: replace_ratio=%.2f longest_unanswered_ms=%.0f startup_ratio_vs_yardstick=%.2f "
                "front_ratio_vs_job=%.2f private_over_yardstick_kb=%lld startup_ratio_vs_minimal=%.2f front_ratio=%.2f "
                "private_over_minimal_kb=%lld exe_bytes=%lld registration_child_adds_ms=%.0f\n",
                replace, unanswered, startup.ratio, front.ratio_vs_job, overYardstick, startup.ratio_vs_minimal,
                front.ratio, overMinimal, exeBytes, childCost);
    return 0;
}
