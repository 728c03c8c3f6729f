// The component registration on a real Windows API (Wine): each in a
// registration child (the updater put in the test's folder), loading a
// component, running its entry on a thread of its own, the outcomes of
// the fixture libraries and where their dependencies are found.
#include <windows.h>
#include <ole2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/update_sequence.h"
#include "components/component_installer.h"
#include "components/registration.h"
#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_platform.h"
#include "tests/fixtures/fixture_log.h"
#include "tests/robot/robot.h"
#include "tests/win32/platform_test_support.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::Exists;
using test::ReadLines;
using test::ReadText;
using test::WinTest;
using test::WriteText;

// A program folder whose name no ANSI code page holds.
class NonLatinFolderTest : public WinTest {
protected:
    std::wstring FolderSuffix() const override { return L"-\u041d\u043e\u0432\u0430-\u65b0\u7248-\u039b"; }
};

TEST_F(NonLatinFolderTest, ComponentInstallsAndRegistersThere) {
    UpdaterIn(folder);
    CopyFixture(L"fixture_ok.dll", L"Corvane.dll");
    ComponentInstaller installer(*platform);

    EXPECT_TRUE(installer.RegisterOCX_Dll(L"Corvane.dll"));

    EXPECT_THAT(platform->messages, IsEmpty());
    EXPECT_TRUE(Exists(Path(L"ArdekoSys\\Corvane.dll")));
    EXPECT_FALSE(Exists(Path(L"Corvane.dll")));
    const auto log = Log(L"ArdekoSys");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("Corvane.dll DllRegisterServer"));
}

TEST_F(WinTest, RegistrationRunsTheChosenEntryOnItsOwnThread) {
    UpdaterIn(folder);
    CopyFixture(L"fixture_ok.dll", L"ArdekoSys\\Corvane.dll");
    ComponentInstaller installer(*platform);
    const std::wstring dll = Path(L"ArdekoSys\\Corvane.dll");

    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L""));
    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L"u"));
    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L"U"));
    EXPECT_FALSE(installer.gRegisterOcxDll(dll, L"x"));

    EXPECT_THAT(platform->messages, ElementsAre(L"Unknown command handle"));
    // Loaded again for the unknown command, in a child of its own: never here.
    EXPECT_EQ(GetModuleHandleW(dll.c_str()), nullptr);
    const auto log = Log(L"ArdekoSys");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(log[0], HasSubstr("DllRegisterServer"));
    EXPECT_THAT(log[1], HasSubstr("DllUnregisterServer"));
    EXPECT_THAT(log[2], HasSubstr("DllUnregisterServer"));
    const std::string ownThread = "thread=" + std::to_string(GetCurrentThreadId()) + " ";
    for (const auto& line : log) EXPECT_THAT(line, ::testing::Not(HasSubstr(ownThread)));
}

// The component ran in a process of its own, which is gone: nothing holds
// the library, and it never came into this one.
TEST_F(WinTest, RegistrationReleasesLibraryOnSuccess) {
    UpdaterIn(folder);
    CopyFixture(L"fixture_ok.dll", L"ArdekoSys\\Corvane.dll");
    ComponentInstaller installer(*platform);
    EXPECT_TRUE(installer.gRegisterOcxDll(Path(L"ArdekoSys\\Corvane.dll"), L""));
    EXPECT_EQ(GetModuleHandleW(Path(L"ArdekoSys\\Corvane.dll").c_str()), nullptr);
    EXPECT_TRUE(DeleteFileW(Path(L"ArdekoSys\\Corvane.dll").c_str()));
    const auto pids = test::ProcessLog(Path(L"ArdekoSys"));
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(pids[0], "Corvane.dll DllRegisterServer pid=" + std::to_string(GetCurrentProcessId()));
}

// A start of the updater with a pipe of someone else's as its standard
// input, with or without bytes in it, is no registration child: it shows
// its window and does not wait on the pipe.
TEST_F(WinTest, UpdaterStartedWithAPipeOfAnotherKindShowsItsWindow) {
    UpdaterIn(folder);
    for (const std::string& bytes : {std::string(), std::string("hello\r\n"), std::string(kRequestSize, 'N')}) {
        SCOPED_TRACE(bytes.size());
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        ASSERT_TRUE(CreatePipe(&read, &write, &inherited, 8192));
        win32::UniqueHandle readEnd(read);
        win32::UniqueHandle writeEnd(write);
        SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
        DWORD written = 0;
        if (!bytes.empty()) ASSERT_TRUE(WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = read;
        std::wstring commandLine = L"\"" + Path(L"NL6Update.exe") + L"\" /anything";
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(Path(L"NL6Update.exe").c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &si, &pi));
        win32::UniqueHandle process(pi.hProcess);
        CloseHandle(pi.hThread);
        HWND window = nullptr;
        const ULONGLONG start = GetTickCount64();
        while (window == nullptr && GetTickCount64() - start < test::kProgramStartMs &&
               WaitForSingleObject(process.get(), 50) == WAIT_TIMEOUT)
            window = test::WaitForWindowIn(folder, L"NOVA LANTERN Update", 0);
        EXPECT_NE(window, nullptr) << "no update window";
        TerminateProcess(process.get(), 0);
        WaitForSingleObject(process.get(), 5000);
    }
}

// One registration of a fixture library, each in a folder of its own, and
// what it should end in.
struct RegistrationCase {
    const wchar_t* fixture;
    int withHelper;  // the helper library: 0 nowhere, 1 beside it, 2 in the program folder
    bool result;
    // The message, after "Could Not register <path> Error: " when
    // `registerError`; empty: none. Several: the words differ between
    // Windows and Wine.
    std::vector<std::wstring> messages;
    bool registerError = false;
    bool leftLoaded = false;  // in its child, when that ended
    // The steps of the entry's log lines (fixture_log.h), in order, all from
    // one thread that is not the caller's; none: not looked at.
    std::vector<std::string> steps = {};
};

void ExpectStepsOnOneOtherThread(const std::vector<std::string>& log, const std::vector<std::string>& steps) {
    ASSERT_EQ(log.size(), steps.size()) << ::testing::PrintToString(log);
    const auto threadOf = [](const std::string& line) {
        const auto at = line.find(" thread=");
        return at == std::string::npos ? std::string() : line.substr(at, line.find(' ', at + 1) - at);
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_THAT(log[i], ::testing::EndsWith(" step=" + steps[i]));
        EXPECT_EQ(threadOf(log[i]), threadOf(log[0])) << log[i];
    }
    EXPECT_NE(threadOf(log[0]), " thread=" + std::to_string(GetCurrentThreadId()));
}

// `updaterIn` puts the updater in a program folder and returns its ArdekoSys.
template <class UpdaterIn>
void ExpectRegistrationOutcomes(test::TestPlatform& platform, const std::wstring& folder, const std::wstring& bin,
                                UpdaterIn updaterIn, const std::vector<RegistrationCase>& cases) {
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.fixture) + " helper " + std::to_string(c.withHelper));
        const std::wstring programFolder = folder + L"\\case" + std::to_wstring(&c - cases.data());
        const std::wstring sub = updaterIn(programFolder);
        const std::wstring library = sub + L"\\Component.dll";
        ASSERT_TRUE(CopyFileW((bin + L"\\" + c.fixture).c_str(), library.c_str(), FALSE));
        if (c.withHelper != 0)
            ASSERT_TRUE(CopyFileW((bin + L"\\fixture_helper.dll").c_str(),
                                  ((c.withHelper == 1 ? sub : programFolder) + L"\\fixture_helper.dll").c_str(), FALSE));
        platform.messages.clear();
        ComponentInstaller installer(platform);
        // A top-level window of this thread: a broadcast waits for it to answer.
        HWND window = CreateWindowExW(0, L"STATIC", L"nl-test", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                      nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        win32::ScopeExit destroy([window] { DestroyWindow(window); });

        const DWORD start = GetTickCount();
        EXPECT_EQ(installer.gRegisterOcxDll(library, L""), c.result);
        EXPECT_LT(GetTickCount() - start, 9000u) << "ran into the time limit";

        if (c.messages.empty()) {
            EXPECT_THAT(platform.messages, IsEmpty());
        } else {
            const std::wstring prefix = c.registerError ? L"Could Not register " + library + L" Error: " : L"";
            std::vector<std::wstring> expected;
            for (const std::wstring& m : c.messages) expected.push_back(prefix + m);
            ASSERT_EQ(platform.messages.size(), 1u);
            EXPECT_THAT(expected, ::testing::Contains(platform.messages[0]));
        }
        // Loaded or not when its child ended, never in this process.
        EXPECT_EQ(GetModuleHandleW(library.c_str()), nullptr);
        for (const std::string& line : test::ProcessLog(sub))
            EXPECT_THAT(line, ::testing::Not(::testing::EndsWith(" pid=" + std::to_string(GetCurrentProcessId()))));
        if (!c.steps.empty()) ExpectStepsOnOneOtherThread(ReadLines(sub + L"\\registration.log"), c.steps);
    }
}

// What a COM fixture's entry logs when OLE is there for it: the apartment and
// COM's status, then the moment OLE was taken down.
const std::vector<std::string> kComSteps = {"apartment=sta com=0x00000000", "uninitialized"};

TEST_F(WinTest, RegistrationOutcomesOfTheFixtureLibraries) {
    ExpectRegistrationOutcomes(
        *platform, folder, bin, [this](const std::wstring& f) { return UpdaterIn(f); },
        {
            {L"fixture_ok.dll", 0, true, {}},
            {L"fixture_fails.dll", 0, false, {L"Unspecified error", L"Call failed."}, true},  // E_FAIL
            {L"fixture_denied.dll", 0, false, {L"Access is denied.", L"Access denied."}, true},
            {L"fixture_fails_class.dll", 0, false, {L"0x80040201"}, true},  // no words for SELFREG_E_CLASS
            {L"fixture_noentry.dll", 0, false, {L"Process failed in obtaining entry point or creating thread."}},
            {L"not_a_library.dll", 0, false, {L"Failure loading control DLL"}},
            {L"fixture_needs_helper.dll", 1, true, {}},
            // The helper in the program folder, which the load searches.
            {L"fixture_needs_helper.dll", 2, true, {}},
            {L"fixture_broadcast.dll", 0, true, {}},
            // Controls that register their component categories through COM
            // find it initialised, apartment-threaded, and taken down again
            // on the entry's thread; their own failure is told as any other.
            {L"fixture_com.dll", 0, true, {}, false, false, kComSteps},
            {L"fixture_com_fails.dll", 0, false, {L"0x80040200"}, true, false, kComSteps},  // SELFREG_E_TYPELIB
        });
}

// An exception ends the registration, not this program; what the library
// was doing is cut off, so it stays loaded. Apart from the other outcomes
// because the emulated 32-bit run leaves it out (see tests/win32/CMakeLists.txt).
TEST_F(WinTest, RegistrationThatCrashesEndsOnlyItsOwnThread) {
    ExpectRegistrationOutcomes(*platform, folder, bin, [this](const std::wstring& f) { return UpdaterIn(f); },
                               {
                                   {L"fixture_crashes.dll", 0, false, {L"Exception 0xC0000005"}, true, true},
                                   {L"fixture_raises.dll", 0, false, {L"Exception 0xE06D7363"}, true, true},
                                   {L"fixture_overflows.dll", 0, false, {L"Exception 0xC00000FD"}, true, true},
                               });
}

// The library of a crashed entry stays loaded, in a state that nobody
// knows: the crashed thread ends without its thread-detach code (which here
// never returns, and would hold the loader and every later load), and later
// threads, the next registration's among them, get no thread calls of it.
TEST_F(WinTest, RegistrationThatCrashesRunsNoMoreOfItsLibrarysThreadCode) {
    UpdaterIn(folder);
    CopyFixture(L"fixture_crashes_detach_hangs.dll", L"ArdekoSys\\Crashes.dll");
    CopyFixture(L"fixture_ok.dll", L"ArdekoSys\\Next.dll");
    ComponentInstaller installer(*platform);

    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"ArdekoSys\\Crashes.dll"), L""));
    EXPECT_TRUE(installer.gRegisterOcxDll(Path(L"ArdekoSys\\Next.dll"), L""));

    EXPECT_THAT(platform->messages, ElementsAre(L"Could Not register " + Path(L"ArdekoSys\\Crashes.dll") +
                                                L" Error: Exception 0xC0000005"));
    const auto log = Log(L"ArdekoSys");
    ASSERT_EQ(log.size(), 2u) << "its thread code ran: " << (log.size() > 1 ? log[1] : "");
    EXPECT_THAT(log[0], HasSubstr("Crashes.dll DllRegisterServer"));
    EXPECT_THAT(log[1], HasSubstr("Next.dll DllRegisterServer"));
}

// The registry entries that a control's registration made: the whole of
// each class under HKCR\CLSID whose in-process server is `file`, and each
// type library's file entry under HKCR\TypeLib that names `file`; one line
// per value, "key|name|data", sorted.
class RegistryEntries {
public:
    static std::vector<std::wstring> Of(const std::wstring& file) {
        std::vector<std::wstring> lines;
        const auto names = [](HKEY key) {
            std::vector<std::wstring> out;
            wchar_t name[256];
            for (DWORD i = 0;; ++i) {
                DWORD size = 256;
                if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
                out.emplace_back(name, size);
            }
            return out;
        };
        HKEY classes = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &classes) == ERROR_SUCCESS) {
            for (const std::wstring& clsid : names(classes))
                if (Mentions(classes, clsid + L"\\InprocServer32", file)) Dump(L"CLSID\\" + clsid, lines);
            RegCloseKey(classes);
        }
        HKEY typelibs = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib", 0, KEY_READ, &typelibs) == ERROR_SUCCESS) {
            // This program's own kind only: the other bitness keeps its own
            // entry under the same type library.
            const std::wstring platform = sizeof(void*) == 8 ? L"\\win64" : L"\\win32";
            for (const std::wstring& libid : names(typelibs)) {
                HKEY lib = nullptr;
                if (RegOpenKeyExW(typelibs, libid.c_str(), 0, KEY_READ, &lib) != ERROR_SUCCESS) continue;
                for (const std::wstring& version : names(lib)) {
                    HKEY v = nullptr;
                    if (RegOpenKeyExW(lib, version.c_str(), 0, KEY_READ, &v) != ERROR_SUCCESS) continue;
                    for (const std::wstring& lcid : names(v))
                        if (Mentions(v, lcid + platform, file))
                            Dump(L"TypeLib\\" + libid + L"\\" + version + L"\\" + lcid + platform, lines);
                    RegCloseKey(v);
                }
                RegCloseKey(lib);
            }
            RegCloseKey(typelibs);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

private:
    // Whether the default value of `parent`\`sub` names `file`, case aside.
    static bool Mentions(HKEY parent, const std::wstring& sub, const std::wstring& file) {
        wchar_t data[1024] = L"";
        DWORD size = sizeof data;
        if (RegGetValueW(parent, sub.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                         data, &size) != ERROR_SUCCESS)
            return false;
        std::wstring text(data);
        std::wstring lower = file;
        CharLowerW(text.data());
        CharLowerW(lower.data());
        return text.find(lower) != std::wstring::npos;
    }
    static void Dump(const std::wstring& path, std::vector<std::wstring>& lines) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
        wchar_t name[512];
        BYTE data[2048];
        for (DWORD i = 0;; ++i) {
            DWORD nameSize = 512, dataSize = sizeof data, type = 0;
            if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
            std::wstring value = type == REG_SZ || type == REG_EXPAND_SZ
                                     ? std::wstring(reinterpret_cast<wchar_t*>(data), dataSize / sizeof(wchar_t))
                                     : std::to_wstring(dataSize) + L" bytes of type " + std::to_wstring(type);
            while (!value.empty() && value.back() == L'\0') value.pop_back();
            lines.push_back(path + L"|" + std::wstring(name, nameSize) + L"|" + value);
        }
        std::vector<std::wstring> subkeys;
        for (DWORD i = 0;; ++i) {
            DWORD size = 512;
            if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            subkeys.emplace_back(name, size);
        }
        RegCloseKey(key);
        lines.push_back(path + L"|");
        for (const std::wstring& sub : subkeys) Dump(path + L"\\" + sub, lines);
    }
};

DWORD WINAPI CallWithOle(LPVOID entry) {
    const HRESULT ole = OleInitialize(nullptr);
    const DWORD status = reinterpret_cast<LPTHREAD_START_ROUTINE>(entry)(nullptr);
    if (SUCCEEDED(ole)) OleUninitialize();
    return status;
}

// Runs `entryName` of the library at `path` in this process, on a thread
// with OLE, as registrations ran before they had a process of their own.
HRESULT CallHere(const std::wstring& path, const char* entryName) {
    HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr) return E_FAIL;
    auto entry = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(GetProcAddress(library, entryName)));
    DWORD status = static_cast<DWORD>(E_FAIL);
    if (entry != nullptr) {
        win32::UniqueHandle thread(CreateThread(nullptr, 0, CallWithOle, reinterpret_cast<LPVOID>(entry), 0, nullptr));
        WaitForSingleObject(thread.get(), 10000);
        GetExitCodeThread(thread.get(), &status);
    }
    FreeLibrary(library);
    return static_cast<HRESULT>(status);
}

// A real control, one of Wine's that registers its classes and type library
// through OLE: registered by the updater's registration child, it leaves
// the same registry entries as registered in this process, and its
// unregistration there takes them away again. The prefix keeps it
// registered as it found it.
TEST_F(WinTest, RealControlRegistersTheSameEntriesThroughTheRegistrationChild) {
    const std::wstring shared = UpdaterIn(folder);
    wchar_t system[MAX_PATH] = L"";
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const std::wstring control = shared + L"\\msscript.ocx";
    ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\msscript.ocx").c_str(), control.c_str(), FALSE));
    win32::ScopeExit asFound([&] { (void)CallHere(control, "DllRegisterServer"); });

    ASSERT_EQ(CallHere(control, "DllUnregisterServer"), S_OK);
    ASSERT_THAT(RegistryEntries::Of(L"msscript.ocx"), IsEmpty()) << "the control's entries are somewhere else";
    ASSERT_EQ(CallHere(control, "DllRegisterServer"), S_OK);
    const std::vector<std::wstring> here = RegistryEntries::Of(L"msscript.ocx");
    ASSERT_EQ(CallHere(control, "DllUnregisterServer"), S_OK);
    ASSERT_THAT(RegistryEntries::Of(L"msscript.ocx"), IsEmpty());

    ComponentInstaller installer(*platform);
    EXPECT_TRUE(installer.gRegisterOcxDll(control, L""));
    const std::vector<std::wstring> throughChild = RegistryEntries::Of(L"msscript.ocx");
    EXPECT_TRUE(installer.gRegisterOcxDll(control, L"u"));
    const std::vector<std::wstring> afterUnregister = RegistryEntries::Of(L"msscript.ocx");

    EXPECT_THAT(platform->messages, IsEmpty());
    EXPECT_GT(here.size(), 4u) << "no classes or type library registered: this case tests nothing";
    EXPECT_TRUE(std::any_of(here.begin(), here.end(), [](const std::wstring& l) { return l.rfind(L"TypeLib\\", 0) == 0; }))
        << "no type library registered";
    EXPECT_EQ(throughChild, here);
    EXPECT_THAT(afterUnregister, IsEmpty());
}

// A helper that only the tests that use it know, so that the test program's
// own folder, searched as the program folder, cannot hold it; and a copy of
// fixture_needs_helper.dll that imports it (a name of the same length).
constexpr char kRenamedHelper[] = "fixture_helpeX.dll";

std::string NeederOfRenamedHelper(const std::wstring& bin) {
    std::string needer = ReadText(bin + L"\\fixture_needs_helper.dll");
    const auto at = needer.find("fixture_helper.dll");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) needer.replace(at, 18, kRenamedHelper);
    return needer;
}

// A library that another library imports from the program folder (the
// folder of the program that loads it) is found; one only in the current
// folder or on PATH is not.
TEST_F(WinTest, RegistrationDependencyIsNotTakenFromTheCurrentFolderOrPath) {
    UpdaterIn(folder);
    ASSERT_TRUE(CreateDirectoryW(Path(L"current").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Path(L"onpath").c_str(), nullptr));
    const std::string helper = ReadText(bin + L"\\fixture_helper.dll");
    const std::string needer = NeederOfRenamedHelper(bin);
    ASSERT_TRUE(WriteText(Path(L"ArdekoSys\\Component.dll"), needer));
    ASSERT_TRUE(WriteText(Path(L"current\\fixture_helpeX.dll"), helper));
    ASSERT_TRUE(WriteText(Path(L"onpath\\fixture_helpeX.dll"), helper));

    const test::KeepSearchPlaces searchPlaces;
    ASSERT_TRUE(SetCurrentDirectoryW(Path(L"current").c_str()));
    ASSERT_TRUE(searchPlaces.PutFirstOnPath(Path(L"onpath")));

    ComponentInstaller installer(*platform);
    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"ArdekoSys\\Component.dll"), L""));
    EXPECT_THAT(platform->messages, ElementsAre(L"Failure loading control DLL"));

    // The control: beside the component, the same helper is found.
    ASSERT_TRUE(WriteText(Path(L"ArdekoSys\\fixture_helpeX.dll"), helper));
    platform->messages.clear();
    EXPECT_TRUE(installer.gRegisterOcxDll(Path(L"ArdekoSys\\Component.dll"), L""));
    EXPECT_THAT(platform->messages, IsEmpty());
}

TEST_F(WinTest, RegistrationThatHangsTimesOutAfterTenSeconds) {
    UpdaterIn(folder);
    CopyFixture(L"fixture_hangs.dll", L"ArdekoSys\\Hangs.dll");
    ComponentInstaller installer(*platform);

    const DWORD start = GetTickCount();
    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"ArdekoSys\\Hangs.dll"), L""));
    const DWORD elapsed = GetTickCount() - start;

    EXPECT_GE(elapsed, 9900u);
    EXPECT_LT(elapsed, 14000u);
    EXPECT_THAT(platform->messages, ElementsAre(L"Process failed in signaled state or time-out."));
    // Its child was ended with it: nothing holds the library any more.
    EXPECT_TRUE(DeleteFileW(Path(L"ArdekoSys\\Hangs.dll").c_str())) << GetLastError();
}

// The updater's own library search, as it starts (HardenProcess), and a way
// to see that it is still that narrow: a library in a folder added to the
// search, which only a search that takes added folders finds.
class OwnLibrarySearch {
public:
    OwnLibrarySearch(const std::wstring& folder, const std::string& library) {
        win32::HardenProcess();
        added_ = folder + L"\\added";
        if (!CreateDirectoryW(added_.c_str(), nullptr) || !WriteText(added_ + L"\\" + kProbeName, library)) return;
        cookie_ = AddDllDirectory(added_.c_str());
    }
    ~OwnLibrarySearch() {
        if (cookie_ != nullptr) RemoveDllDirectory(cookie_);
    }
    OwnLibrarySearch(const OwnLibrarySearch&) = delete;
    OwnLibrarySearch& operator=(const OwnLibrarySearch&) = delete;

    // Whether a load by name, as the updater's own, finds `name`.
    static bool Finds(const std::wstring& name) {
        const HMODULE module = LoadLibraryW(name.c_str());
        if (module != nullptr) FreeLibrary(module);
        return module != nullptr;
    }
    // Whether the probe shows anything: a search that takes added folders
    // finds it. Leaves the search narrow again.
    bool ProbeWorks() const {
        if (cookie_ == nullptr || !SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32))
            return false;
        const bool found = Finds(kProbeName);
        return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) && found && !Finds(kProbeName);
    }
    // Whether the search is as the updater started with it: the added folder
    // is not searched.
    static bool Narrow() { return !Finds(kProbeName); }

private:
    static constexpr const wchar_t* kProbeName = L"fixture_probe_helper.dll";
    std::wstring added_;
    DLL_DIRECTORY_COOKIE cookie_ = nullptr;
};

// A component that loads its helper by name while it registers finds it
// beside itself, never in the current folder or on PATH; and the updater's
// own loads are kept to the system folder again once the entry is over,
// also when it ran out of time. The program folder (this program's) is left
// to the end-to-end test, which has one of its own.
TEST_F(WinTest, RegistrationEntryLoadsByNameOnlyFromItsOwnPlaces) {
    const std::string helper = ReadText(bin + L"\\fixture_helper.dll");
    const std::wstring loadedHelper = kLoadedHelperName;
    const OwnLibrarySearch own(folder, helper);
    ASSERT_TRUE(own.ProbeWorks()) << "the probe shows nothing";

    const test::KeepSearchPlaces searchPlaces;
    // Lets a hung entry go once the test is over.
    win32::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, FixtureReleaseEventName().c_str()));
    ASSERT_TRUE(release);
    win32::ScopeExit letGo([&release] { SetEvent(release.get()); });

    enum class Place { Beside, CurrentFolder, Path };
    const std::vector<std::wstring> kFailed = {L"Could Not register %LIBRARY% Error: Unspecified error",
                                               L"Could Not register %LIBRARY% Error: Call failed."};  // E_FAIL
    struct Case {
        const char* name;
        const wchar_t* fixture;
        Place helperIn;
        bool result;
        // The message; several: the words differ between Windows and Wine.
        // None: no message.
        std::vector<std::wstring> messages;
        // What the entry notes in its log line (fixture_log.h).
        std::string step;
    };
    const Case cases[] = {
        {"beside the component", L"fixture_loads_helper.dll", Place::Beside, true, {}, "helper=%HELPER%"},
        {"only in the current folder", L"fixture_loads_helper.dll", Place::CurrentFolder, false, kFailed,
         "helper=none"},
        {"only on PATH", L"fixture_loads_helper.dll", Place::Path, false, kFailed, "helper=none"},
        // Still running after the time limit, it goes on with the updater's
        // own search.
        {"beside a component that hangs", L"fixture_hangs.dll", Place::Beside, false,
         {L"Process failed in signaled state or time-out."}, "start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring sub = L"case" + std::to_wstring(&c - cases);
        UpdaterIn(Path(sub));
        for (const wchar_t* part : {L"\\current", L"\\onpath"})
            ASSERT_TRUE(CreateDirectoryW(Path(sub + part).c_str(), nullptr));
        const std::wstring library = Path(sub + L"\\ArdekoSys\\Component.dll");
        CopyFixture(c.fixture, sub + L"\\ArdekoSys\\Component.dll");
        const wchar_t* place = c.helperIn == Place::Beside          ? L"\\ArdekoSys"
                               : c.helperIn == Place::CurrentFolder ? L"\\current"
                                                                    : L"\\onpath";
        const std::wstring helperPath = Path(sub + place) + L"\\" + loadedHelper;
        ASSERT_TRUE(WriteText(helperPath, helper));
        ASSERT_TRUE(SetCurrentDirectoryW(Path(sub + L"\\current").c_str()));
        ASSERT_TRUE(searchPlaces.PutFirstOnPath(Path(sub + L"\\onpath")));
        // The control: the system's standard search would find it there.
        if (c.helperIn != Place::Beside) {
            wchar_t found[MAX_PATH] = L"";
            ASSERT_GT(SearchPathW(nullptr, loadedHelper.c_str(), nullptr, MAX_PATH, found, nullptr), 0u);
            EXPECT_EQ(robot::Utf8(found), robot::Utf8(helperPath));
        }
        platform->messages.clear();
        ComponentInstaller installer(*platform);

        EXPECT_EQ(installer.gRegisterOcxDll(library, L""), c.result);

        if (c.messages.empty()) {
            EXPECT_THAT(platform->messages, IsEmpty());
        } else {
            std::vector<std::wstring> expected;
            for (std::wstring m : c.messages) {
                const auto at = m.find(L"%LIBRARY%");
                if (at != std::wstring::npos) m.replace(at, 9, library);
                expected.push_back(m);
            }
            ASSERT_EQ(platform->messages.size(), 1u);
            EXPECT_THAT(expected, ::testing::Contains(platform->messages[0]));
        }
        const auto log = ReadLines(Path(sub + L"\\ArdekoSys\\registration.log"));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_THAT(log[0], ::testing::StartsWith("Component.dll DllRegisterServer "));
        std::string step = c.step;
        if (const auto at = step.find("%HELPER%"); at != std::string::npos)
            step.replace(at, 8, robot::Utf8(helperPath));
        EXPECT_THAT(log[0], ::testing::EndsWith(" step=" + step)) << "the entry found its helper elsewhere, or none";
        // The updater's own loads: the system folder only, again.
        EXPECT_TRUE(OwnLibrarySearch::Narrow()) << "the default search was not narrowed again";
        EXPECT_FALSE(OwnLibrarySearch::Finds(loadedHelper)) << "the helper was found by name after the entry";
    }
}

// An entry that crashed leaves the updater's own loads kept to the system
// folder, as one that returned does.
TEST_F(WinTest, RegistrationThatCrashesLeavesTheUpdatersOwnSearchNarrow) {
    const std::string helper = ReadText(bin + L"\\fixture_helper.dll");
    const OwnLibrarySearch own(folder, helper);
    ASSERT_TRUE(own.ProbeWorks()) << "the probe shows nothing";
    UpdaterIn(folder);
    CopyFixture(L"fixture_crashes.dll", L"ArdekoSys\\Crashes.dll");
    ASSERT_TRUE(WriteText(Path(L"ArdekoSys\\") + kLoadedHelperName, helper));
    ComponentInstaller installer(*platform);

    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"ArdekoSys\\Crashes.dll"), L""));

    EXPECT_THAT(platform->messages, ElementsAre(L"Could Not register " + Path(L"ArdekoSys\\Crashes.dll") +
                                                L" Error: Exception 0xC0000005"));
    EXPECT_TRUE(OwnLibrarySearch::Narrow()) << "the default search was not narrowed again";
    EXPECT_FALSE(OwnLibrarySearch::Finds(kLoadedHelperName)) << "the helper was found by name after the entry";
}

}  // namespace
}  // namespace nl

namespace nl {
namespace {

// Windows 7 without its 2011 loader update, while it lives: kernel32 has
// none of the loader functions, and LoadLibraryExW refuses the
// LOAD_LIBRARY_SEARCH_* flags that came with them (ERROR_INVALID_PARAMETER),
// where Wine takes them. An empty DLL directory takes the current folder out
// of the search, as on Windows; Wine takes it for none and keeps the current
// folder, so an empty folder of `emptyFolder`'s name stands in for it.
class OldLoader {
public:
    explicit OldLoader(const std::wstring& emptyFolder)
        : load_("kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&LoadLibraryEx)),
          setDllDirectory_("kernel32.dll", "SetDllDirectoryW", reinterpret_cast<void*>(&SetDllDirectory)) {
        g_self = this;
        empty_ = emptyFolder;
        CreateDirectoryW(empty_.c_str(), nullptr);
        win32::LookUpLoaderFunctions([](const char*) -> FARPROC { return nullptr; });
    }
    ~OldLoader() {
        win32::LookUpLoaderFunctions(nullptr);
        g_self = nullptr;
    }
    OldLoader(const OldLoader&) = delete;
    OldLoader& operator=(const OldLoader&) = delete;

    bool Applied() const { return load_.Applied() && setDllDirectory_.Applied(); }

private:
    static HMODULE WINAPI LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags) {
        // The flags that loader knows, up to LOAD_LIBRARY_AS_IMAGE_RESOURCE
        // and LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE.
        if ((flags & ~DWORD{0x7F}) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return g_self->load_.Original<decltype(&LoadLibraryExW)>()(name, file, flags);
    }
    static BOOL WINAPI SetDllDirectory(LPCWSTR folder) {
        const bool empty = folder != nullptr && folder[0] == L'\0';
        return g_self->setDllDirectory_.Original<decltype(&SetDllDirectoryW)>()(empty ? g_self->empty_.c_str() : folder);
    }

    static inline OldLoader* g_self = nullptr;
    test::ImportPatch load_;
    test::ImportPatch setDllDirectory_;
    std::wstring empty_;
};

// The registration child's steps in this process, the only one whose
// loader can be made to look like that one: as the child runs them, from its
// settings to its end, which takes its library search with it.
class InProcessChildPlatform : public test::TestPlatform {
public:
    using TestPlatform::TestPlatform;
    std::unique_ptr<RegistrationChild> StartRegistration(const std::wstring& path,
                                                         RegistrationCommand command) override {
        struct Reports final : RegistrationReports {
            std::vector<RegistrationEvent> events;
            void Report(RegistrationStage stage, std::uint32_t code) override {
                events.push_back({RegistrationEvent::Kind::Report, stage, code});
            }
        } reports;
        const RegistrationRequest request{path, command, 0};
        const std::wstring shared = L"\\ArdekoSys\\";
        win32::PrepareRegistrationChild(request);
        if (!RunRegistration(*this, request, path.substr(0, path.rfind(shared)), reports)) return nullptr;
        SetDllDirectoryW(L"");
        reports.events.push_back({RegistrationEvent::Kind::Ended});
        struct Replay final : RegistrationChild {
            std::vector<RegistrationEvent> events;
            std::size_t next = 0;
            RegistrationEvent Next(std::uint32_t) override { return events.at(next++); }
            void End() override {}
        };
        auto replay = std::make_unique<Replay>();
        replay->events = std::move(reports.events);
        return replay;
    }
};

// On such a loader the updater takes the current folder out of the search,
// loads a component by its full path with its own folder searched, lets its
// entry load by name from beside it, and runs it with OLE: every component
// registers, and nothing comes from the current folder. Needs a process whose
// search was never narrowed (ctest runs each case in one of its own): that
// cannot be undone.
TEST_F(WinTest, WithoutTheLoaderUpdateComponentsRegisterAndNothingComesFromTheCurrentFolder) {
    const test::KeepSearchPlaces searchPlaces;
    const std::string helper = ReadText(bin + L"\\fixture_helper.dll");
    const std::wstring renamedHelper(kRenamedHelper, kRenamedHelper + sizeof kRenamedHelper - 1);
    ASSERT_TRUE(CreateDirectoryW(Path(L"current").c_str(), nullptr));
    ASSERT_TRUE(WriteText(Path(L"current\\") + renamedHelper, helper));
    ASSERT_TRUE(WriteText(Path(L"current\\") + kLoadedHelperName, helper));
    ASSERT_TRUE(SetCurrentDirectoryW(Path(L"current").c_str()));
    // The control: the process has the system's standard search yet, which
    // takes a library by name from the current folder.
    ASSERT_TRUE(SetDllDirectoryW(nullptr));
    ASSERT_TRUE(OwnLibrarySearch::Finds(kLoadedHelperName))
        << "the search was narrowed before this case; it needs a process of its own";

    InProcessChildPlatform childHere(folder);
    const OldLoader oldLoader(Path(L"empty"));
    ASSERT_TRUE(oldLoader.Applied());
    win32::ScopeExit restore([] { SetDllDirectoryW(nullptr); });
    win32::HardenProcess();
    EXPECT_FALSE(OwnLibrarySearch::Finds(kLoadedHelperName)) << "the updater's own load took the current folder's";

    const std::vector<std::wstring> kFailed = {L"Could Not register %LIBRARY% Error: Unspecified error",
                                               L"Could Not register %LIBRARY% Error: Call failed."};  // E_FAIL
    struct Case {
        const char* name;
        std::string library;       // the component's bytes
        const wchar_t* besideIt;   // a helper of this name beside it; null: none
        bool result;
        std::vector<std::wstring> messages;  // several: the words differ between Windows and Wine
        std::vector<std::string> steps;      // of its log lines; none: not looked at
    };
    // A module is found by its name once loaded, so the cases that find the
    // helper come after those that must not.
    const Case cases[] = {
        {"import only in the current folder", NeederOfRenamedHelper(bin), nullptr, false,
         {L"Failure loading control DLL"}, {}},
        {"loaded by name, only in the current folder", ReadText(bin + L"\\fixture_loads_helper.dll"), nullptr,
         false, kFailed, {"helper=none"}},
        {"import beside it", NeederOfRenamedHelper(bin), renamedHelper.c_str(), true, {}, {}},
        {"loaded by name, beside it", ReadText(bin + L"\\fixture_loads_helper.dll"), kLoadedHelperName, true, {},
         {"helper=%BESIDE%"}},
        {"registers through COM", ReadText(bin + L"\\fixture_com.dll"), nullptr, true, {}, kComSteps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CreateDirectoryW(Path(L"case" + std::to_wstring(&c - cases)).c_str(), nullptr));
        const std::wstring component = Path(L"case" + std::to_wstring(&c - cases) + L"\\ArdekoSys");
        ASSERT_TRUE(CreateDirectoryW(component.c_str(), nullptr));
        const std::wstring library = component + L"\\Component.dll";
        ASSERT_TRUE(WriteText(library, c.library));
        const std::wstring beside = c.besideIt != nullptr ? component + L"\\" + c.besideIt : std::wstring();
        if (!beside.empty()) ASSERT_TRUE(WriteText(beside, helper));
        childHere.messages.clear();
        ComponentInstaller installer(childHere);

        EXPECT_EQ(installer.gRegisterOcxDll(library, L""), c.result);

        std::vector<std::wstring> expected;
        for (std::wstring m : c.messages) {
            if (const auto at = m.find(L"%LIBRARY%"); at != std::wstring::npos) m.replace(at, 9, library);
            expected.push_back(m);
        }
        if (expected.empty()) {
            EXPECT_THAT(childHere.messages, IsEmpty());
        } else {
            ASSERT_EQ(childHere.messages.size(), 1u);
            EXPECT_THAT(expected, ::testing::Contains(childHere.messages[0]));
        }
        std::vector<std::string> steps;
        for (std::string step : c.steps) {
            if (const auto at = step.find("%BESIDE%"); at != std::string::npos) step.replace(at, 8, robot::Utf8(beside));
            steps.push_back(step);
        }
        if (!steps.empty()) ExpectStepsOnOneOtherThread(ReadLines(component + L"\\registration.log"), steps);
        // The updater's own loads: still not from the current folder.
        EXPECT_FALSE(OwnLibrarySearch::Finds(kLoadedHelperName)) << "the entry's search was left to the updater";
    }
}

}  // namespace
}  // namespace nl
