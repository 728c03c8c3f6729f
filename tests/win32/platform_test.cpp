// The Windows platform services and the component registration on a real
// Windows API (Wine): files and folders, the atomic copy, window search,
// process start and activation, and the self-registration of libraries.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "app/update_sequence.h"
#include "components/component_installer.h"
#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_platform.h"
#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::Exists;
using test::ReadLines;
using test::ReadText;
using test::WriteText;

// The Windows services with a program folder of the test's choosing and
// message boxes recorded instead of shown.
class TestPlatform : public win32::Win32Platform {
public:
    explicit TestPlatform(std::wstring folder, bool shellTakenAsUserLevel = false)
        : Win32Platform(L"Test", shellTakenAsUserLevel), folder_(std::move(folder)) {}
    std::wstring ProgramFolder() override { return folder_; }
    void ShowMessage(std::wstring_view text, std::optional<std::wstring_view>) override {
        messages.emplace_back(text);
    }
    // The end of an update ends the test instead.
    void EndProcess() override { ended = true; }
    std::vector<std::wstring> messages;
    bool ended = false;

private:
    std::wstring folder_;
};

// Replaces this program's own import of one system function while it lives,
// to see what the platform hands to the system, or to step in just before
// the system acts.
class ImportPatch {
public:
    ImportPatch(const char* dll, const char* function, void* replacement) {
        auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
            if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
            auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; name->u1.AddressOfData != 0; ++name, ++slot) {
                if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
                slots_.push_back(reinterpret_cast<void**>(&slot->u1.Function));
            }
        }
        if (slots_.empty()) return;
        original_ = *slots_.front();
        Write(replacement);
    }
    ~ImportPatch() {
        if (!slots_.empty()) Write(original_);
    }
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool Applied() const { return !slots_.empty(); }
    template <class F>
    F Original() const {
        return reinterpret_cast<F>(original_);
    }

private:
    void Write(void* value) {
        for (void** slot : slots_) {
            DWORD old = 0;
            VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
            *slot = value;
            VirtualProtect(slot, sizeof *slot, old, &old);
        }
    }
    std::vector<void**> slots_;
    void* original_ = nullptr;
};

std::wstring CurrentDllDirectory() {
    wchar_t directory[2 * MAX_PATH] = L"";
    GetDllDirectoryW(ARRAYSIZE(directory), directory);
    return directory;
}


// A fresh program folder for each test, removed afterwards.
class WinTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp = std::make_unique<test::TempFolder>(FolderSuffix());
        folder = temp->Path();
        ASSERT_TRUE(Exists(folder)) << robot::Utf8(folder);
        platform = std::make_unique<TestPlatform>(folder);
    }
    virtual std::wstring FolderSuffix() const { return L""; }

    std::wstring Path(const std::wstring& name) const { return folder + L"\\" + name; }
    void CopyFixture(const wchar_t* fixture, const std::wstring& as) {
        ASSERT_TRUE(::CopyFileW((bin + L"\\" + fixture).c_str(), Path(as).c_str(), FALSE))
            << robot::Utf8(fixture) << " error " << GetLastError();
    }
    // Lines of registration.log in `subfolder` of the program folder.
    std::vector<std::string> Log(const std::wstring& subfolder) const {
        return ReadLines(Path(subfolder + L"\\registration.log"));
    }

    const std::wstring bin = test::ModuleFolder();
    std::unique_ptr<test::TempFolder> temp;
    std::wstring folder;
    std::unique_ptr<TestPlatform> platform;
};

TEST_F(WinTest, FileAndFolderTestsSeeOnlyWhatTheyShould) {
    struct Case {
        const wchar_t* name;
        bool directory;
        DWORD attributes;
        bool fileTest;
        bool folderTest;
    };
    const Case cases[] = {
        {L"plain.dll", false, FILE_ATTRIBUTE_NORMAL, true, true},
        {L"readonly.dll", false, FILE_ATTRIBUTE_READONLY, true, true},
        {L"hidden.dll", false, FILE_ATTRIBUTE_HIDDEN, false, false},
        {L"system.dll", false, FILE_ATTRIBUTE_SYSTEM, false, false},
        {L"folder", true, FILE_ATTRIBUTE_DIRECTORY, false, true},
        {L"hiddenfolder", true, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.name));
        const std::wstring path = Path(c.name);
        if (c.directory) {
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        } else {
            WriteText(path, "x");
        }
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), c.attributes));
        EXPECT_EQ(platform->FileExists(path), c.fileTest);
        EXPECT_EQ(platform->FolderExists(path), c.folderTest);
    }
    for (const std::wstring& missing : {Path(L"missing.dll"), Path(L"no\\such\\file.dll")}) {
        EXPECT_FALSE(platform->FileExists(missing));
        EXPECT_FALSE(platform->FolderExists(missing));
    }
}

TEST_F(WinTest, CopyReplacesDestinationAndLeavesNoTemporary) {
    WriteText(Path(L"NL6.EX_"), std::string(3 * 1024 * 1024 + 17, 'n'));
    WriteText(Path(L"NL6.EXE"), "old");

    platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE"));

    EXPECT_EQ(ReadText(Path(L"NL6.EXE")), std::string(3 * 1024 * 1024 + 17, 'n'));
    EXPECT_TRUE(Exists(Path(L"NL6.EX_"))) << "the source stays";
    EXPECT_FALSE(Exists(Path(L"NL6.EXE") + win32::kPartialSuffix));

    // An empty file copies too.
    WriteText(Path(L"empty"), "");
    platform->CopyFileOver(Path(L"empty"), Path(L"NL6.EXE"));
    EXPECT_EQ(ReadText(Path(L"NL6.EXE")), "");
}

// The copy reads in pieces and sizes its buffer to a small file: every byte
// must land in its place for files smaller than, equal to and a little past
// one 64 KB piece, and across several pieces.
TEST_F(WinTest, CopyKeepsEveryByteAroundItsPieceSize) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{3 * 65536 + 1001}}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 65536) % 251);
        WriteText(Path(L"NL6.EX_"), content);
        WriteText(Path(L"NL6.EXE"), std::string(size + 10, 'o'));

        platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE"));

        const std::string copied = ReadText(Path(L"NL6.EXE"));
        EXPECT_EQ(copied.size(), size);
        EXPECT_TRUE(copied == content) << size << " bytes: first difference at "
                                       << std::distance(copied.begin(), std::mismatch(copied.begin(), copied.end(),
                                                                                     content.begin(), content.end())
                                                                            .first);
    }
}

TEST_F(WinTest, FailedCopyLeavesDestinationUntouched) {
    struct Case {
        const char* name;
        std::wstring source;
        std::wstring destination;
        std::int32_t number;
        const wchar_t* description;
        bool lockDestination;
    };
    const Case cases[] = {
        {"destination held open by another program", L"NL6.EX_", L"NL6.EXE", 70, L"Permission denied", true},
        {"missing source", L"missing", L"NL6.EXE", 53, L"File not found", false},
        {"destination folder missing", L"NL6.EX_", L"nofolder\\NL6.EXE", 76, L"Path not found", false},
        {"source is a folder", L"folder", L"NL6.EXE", 75, L"Path/File access error", false},
        // Opens and sizes like any file, then its first read fails with a
        // device error (Linux EIO): the temporary file exists by then.
        {"source unreadable", L"Z:\\proc\\self\\mem", L"NL6.EXE", 71, L"Disk not ready", false},
    };
    CreateDirectoryW(Path(L"folder").c_str(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), "new"));
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), "old"));
        // Held the way a running program holds a file: reading shared only.
        win32::UniqueFile lock;
        if (c.lockDestination) {
            lock.reset(CreateFileW(Path(L"NL6.EXE").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
            ASSERT_TRUE(lock);
        }
        try {
            platform->CopyFileOver(c.source[1] == L':' ? c.source : Path(c.source), Path(c.destination));
            ADD_FAILURE() << "copy succeeded";
        } catch (const Failure& f) {
            EXPECT_EQ(f.Number(), c.number);
            EXPECT_EQ(f.Description(), c.description);
        }
        lock.reset();
        EXPECT_TRUE(ReadText(Path(L"NL6.EXE")) == "old") << "destination changed";
        EXPECT_FALSE(Exists(Path(c.destination) + win32::kPartialSuffix));
    }
}

// The version in place keeps a second name while the new one starts: it
// survives the replace whole, and a rename puts it back.
TEST_F(WinTest, FileKeptUnderASecondNameSurvivesTheReplaceAndComesBack) {
    const std::string old(100000, 'o'), fresh(70000, 'n');
    ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), old));
    ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), fresh));
    EXPECT_FALSE(platform->SameContent(Path(L"NL6.EX_"), Path(L"NL6.EXE")));

    platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
    platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE"));
    EXPECT_TRUE(ReadText(Path(L"NL6.EXE.previous")) == old) << "the kept version changed with the replace";
    EXPECT_TRUE(platform->SameContent(Path(L"NL6.EX_"), Path(L"NL6.EXE")));
    EXPECT_FALSE(platform->SameContent(Path(L"NL6.EXE.previous"), Path(L"NL6.EXE")));
    EXPECT_FALSE(platform->SameContent(Path(L"missing"), Path(L"NL6.EXE")));

    // One name at a time: a kept version is never overwritten.
    try {
        platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
        ADD_FAILURE() << "overwrote the kept version";
    } catch (const Failure& f) {
        EXPECT_EQ(f.Number(), 58);
    }
    EXPECT_TRUE(ReadText(Path(L"NL6.EXE.previous")) == old);

    platform->MoveFileOver(Path(L"NL6.EXE.previous"), Path(L"NL6.EXE"));
    EXPECT_TRUE(ReadText(Path(L"NL6.EXE")) == old);
    EXPECT_FALSE(Exists(Path(L"NL6.EXE.previous")));
    EXPECT_TRUE(ReadText(Path(L"NL6.EX_")) == fresh);

    // A read-only one is refused: its second name could not be removed again.
    ASSERT_TRUE(SetFileAttributesW(Path(L"NL6.EXE").c_str(), FILE_ATTRIBUTE_READONLY));
    try {
        platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
        ADD_FAILURE() << "kept a read-only file";
    } catch (const Failure& f) {
        EXPECT_EQ(f.Number(), 75);
    }
    EXPECT_FALSE(Exists(Path(L"NL6.EXE.previous")));
    SetFileAttributesW(Path(L"NL6.EXE").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WinTest, FileOperationsRaiseTheirFailures) {
    WriteText(Path(L"held"), "x");
    win32::UniqueFile lock(
        CreateFileW(Path(L"held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    const auto number = [](auto&& op) {
        try {
            op();
        } catch (const Failure& f) {
            return f.Number();
        }
        return 0;
    };
    EXPECT_EQ(number([&] { platform->RemoveFile(Path(L"held")); }), 70);
    EXPECT_EQ(number([&] { platform->RemoveFile(Path(L"missing")); }), 53);
    EXPECT_EQ(number([&] { platform->MakeDirectory(Path(L"a\\b")); }), 76);
    platform->MakeDirectory(Path(L"ArdekoSys"));
    EXPECT_EQ(number([&] { platform->MakeDirectory(Path(L"ArdekoSys")); }), 58);
    lock.reset();
    platform->RemoveFile(Path(L"held"));
    EXPECT_FALSE(Exists(Path(L"held")));
}

// What a program started by CreateProcessW takes over from its parent: the
// error mode unless CREATE_DEFAULT_ERROR_MODE is given, and the DLL directory
// set at that moment. Wine passes on neither, so besides the started program's
// own report the test reads both where they are handed over.
struct ProcessStart {
    DWORD flags;
    std::wstring dllDirectory;
};
std::vector<ProcessStart> g_starts;
ImportPatch* g_createProcessPatch = nullptr;

BOOL WINAPI RecordingCreateProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                   LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                   LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                   LPPROCESS_INFORMATION info) {
    g_starts.push_back({flags, CurrentDllDirectory()});
    return g_createProcessPatch->Original<decltype(&CreateProcessW)>()(
        application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment, folder,
        startup, info);
}

TEST_F(WinTest, StartedProgramTakesNoneOfTheUpdatersStartupSettings) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    // The updater's own settings; a DLL directory with a name stands in for
    // its empty one, which reads back like none.
    constexpr UINT kOwnMode = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    const UINT savedMode = SetErrorMode(kOwnMode);
    const std::wstring libraries = Path(L"libraries");
    ASSERT_TRUE(CreateDirectoryW(libraries.c_str(), nullptr));
    ASSERT_TRUE(SetDllDirectoryW(libraries.c_str()));
    win32::ScopeExit restore([savedMode] {
        SetErrorMode(savedMode);
        SetDllDirectoryW(nullptr);
    });

    g_starts.clear();
    TaskId task = 0;
    {
        ImportPatch patch("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&RecordingCreateProcess));
        ASSERT_TRUE(patch.Applied());
        g_createProcessPatch = &patch;
        task = platform->StartProgram(Path(L"NL6.EXE"));
        g_createProcessPatch = nullptr;
    }
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));

    ASSERT_EQ(g_starts.size(), 1u);
    EXPECT_NE(g_starts[0].flags & CREATE_DEFAULT_ERROR_MODE, 0u) << "started with the updater's error mode";
    EXPECT_EQ(robot::Utf8(g_starts[0].dllDirectory), "") << "started with the updater's DLL directory";
    // The updater keeps its own settings for whatever it still does.
    EXPECT_EQ(GetErrorMode(), kOwnMode);
    EXPECT_EQ(robot::Utf8(CurrentDllDirectory()), robot::Utf8(libraries));

    ASSERT_TRUE(robot::WaitForWindow(started, L"Ardeko's NOVA LANTERN ", 60000));
    const auto log = ReadLines(Path(L"standin.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log[0], HasSubstr(" errormode=0"));
    started.Terminate();
}

// A start refused `g_refusals` times with `g_refusal`, as by a scanner that
// holds the new program file a moment, then passed on.
int g_refusals = 0;
DWORD g_refusal = 0;
int g_startCalls = 0;

BOOL WINAPI RefusingCreateProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                  LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                  LPPROCESS_INFORMATION info) {
    if (g_startCalls++ < g_refusals) {
        SetLastError(g_refusal);
        return FALSE;
    }
    return g_createProcessPatch->Original<decltype(&CreateProcessW)>()(
        application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment, folder,
        startup, info);
}

TEST_F(WinTest, StartWaitsOutAPassingRefusalAndReportsALastingOne) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    struct Case {
        const char* name;
        DWORD error;
        int refusals;  // INT_MAX: every call
        bool started;
        bool retried;
    };
    const Case cases[] = {
        {"Wine's passing Internal error", ERROR_INTERNAL_ERROR, 1, true, true},
        {"a scanner reads the new file for a moment", ERROR_SHARING_VIOLATION, 3, true, true},
        {"a reader holds it longer than the wait", ERROR_ACCESS_DENIED, INT_MAX, false, true},
        {"not a program at all", ERROR_BAD_EXE_FORMAT, INT_MAX, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_refusal = c.error;
        g_refusals = c.refusals;
        g_startCalls = 0;
        TaskId task = 0;
        std::int32_t number = 0;
        const ULONGLONG began = GetTickCount64();
        {
            ImportPatch patch("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&RefusingCreateProcess));
            ASSERT_TRUE(patch.Applied());
            g_createProcessPatch = &patch;
            try {
                task = platform->StartProgram(Path(L"NL6.EXE"));
            } catch (const Failure& f) {
                number = f.Number();
            }
            g_createProcessPatch = nullptr;
        }
        const ULONGLONG took = GetTickCount64() - began;
        EXPECT_EQ(task != 0, c.started) << "failure " << number;
        EXPECT_EQ(number != 0, !c.started);
        EXPECT_EQ(g_startCalls > 1, c.retried) << g_startCalls << " starts tried";
        if (c.started) EXPECT_EQ(g_startCalls, c.refusals + 1);
        // A lasting refusal is waited out for about a second, then reaches the caller.
        if (c.retried && !c.started) EXPECT_GE(took, 950u);
        EXPECT_LT(took, 4000u);
        if (task != 0) {
            robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));
            EXPECT_TRUE(robot::WaitForWindow(started, L"Ardeko's NOVA LANTERN ", 60000));
            started.Terminate();
        }
    }
}

// A security scanner: when asked, opens a file for reading without delete
// sharing, as scanners do with a file just written, checks that the window of
// the copying thread answers while it holds the file, and lets go after
// hold_ms or when told.
struct Scanner {
    DWORD holdMs = 0;  // INFINITE: until `release`
    HWND window = nullptr;
    std::wstring path;
    win32::UniqueHandle start{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    win32::UniqueHandle held{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    win32::UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    bool opened = false;
    bool answeredWhileHeld = false;

    static DWORD WINAPI Run(LPVOID parameter) {
        auto* self = static_cast<Scanner*>(parameter);
        if (WaitForSingleObject(self->start.get(), 60000) != WAIT_OBJECT_0) return 1;
        win32::UniqueFile file(CreateFileW(self->path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
        self->opened = static_cast<bool>(file);
        SetEvent(self->held.get());
        if (!file) return 1;
        DWORD_PTR result = 0;
        self->answeredWhileHeld = SendMessageTimeoutW(self->window, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &result) != 0;
        WaitForSingleObject(self->release.get(), self->holdMs);
        return 0;
    }
};

struct RenameTry {
    bool ok;
    DWORD error;
};
Scanner* g_scanner = nullptr;
DWORD g_renameError = 0;  // made to fail with this, without trying
std::vector<RenameTry> g_renames;
ImportPatch* g_movePatch = nullptr;

// The moment between the copy's close and its rename: the scanner gets in there.
BOOL WINAPI ScannedMoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (g_renames.empty() && g_scanner != nullptr) {
        g_scanner->path = from;
        SetEvent(g_scanner->start.get());
        WaitForSingleObject(g_scanner->held.get(), 60000);
    }
    if (g_renameError != 0) {
        g_renames.push_back({false, g_renameError});
        SetLastError(g_renameError);
        return FALSE;
    }
    const BOOL ok = g_movePatch->Original<decltype(&MoveFileExW)>()(from, to, flags);
    const DWORD error = ok ? 0 : GetLastError();
    g_renames.push_back({ok != FALSE, error});
    SetLastError(error);
    return ok;
}

TEST_F(WinTest, CopyWaitsOutOnlyABriefHoldOnTheNewCopy) {
    struct Case {
        const char* name;
        bool scanner;
        DWORD holdMs;
        DWORD renameError;
        std::int32_t number;  // 0: the copy succeeds
        bool retried;
    };
    const Case cases[] = {
        {"scanner reads the new copy for a moment", true, 300, 0, 0, true},
        {"reader holds it longer than the wait", true, INFINITE, 0, 70, true},
        {"rename fails otherwise", false, 0, ERROR_DISK_FULL, 61, false},
    };
    // A window of this thread: the scanner checks that it keeps answering.
    // Message-only, so that no broadcast of another test ever waits for it.
    HWND window = CreateWindowExW(0, L"STATIC", L"nl-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    win32::ScopeExit destroy([window] { DestroyWindow(window); });
    const std::string fresh(256 * 1024 + 3, 'n');

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), fresh));
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), "old"));
        Scanner scanner;
        scanner.holdMs = c.holdMs;
        scanner.window = window;
        win32::UniqueHandle thread;
        if (c.scanner) {
            thread.reset(CreateThread(nullptr, 0, &Scanner::Run, &scanner, 0, nullptr));
            ASSERT_TRUE(thread);
        }
        g_scanner = c.scanner ? &scanner : nullptr;
        g_renameError = c.renameError;
        g_renames.clear();

        std::int32_t number = 0;
        const ULONGLONG began = GetTickCount64();
        {
            ImportPatch patch("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&ScannedMoveFileEx));
            ASSERT_TRUE(patch.Applied());
            g_movePatch = &patch;
            try {
                platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE"));
            } catch (const Failure& f) {
                number = f.Number();
            }
            g_movePatch = nullptr;
        }
        g_scanner = nullptr;
        if (thread) {
            SetEvent(scanner.release.get());
            ASSERT_EQ(WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);
        }

        const ULONGLONG took = GetTickCount64() - began;

        EXPECT_EQ(number, c.number);
        EXPECT_TRUE(ReadText(Path(L"NL6.EXE")) == (c.number == 0 ? fresh : "old")) << "NL6.EXE is not what it should be";
        // A lasting lock is waited out for about a second, then reaches the caller.
        if (c.retried && c.number != 0) EXPECT_GE(took, 950u);
        EXPECT_LT(took, 4000u);
        ASSERT_FALSE(g_renames.empty());
        EXPECT_EQ(g_renames.size() > 1, c.retried) << g_renames.size() << " renames tried";
        if (c.scanner) {
            EXPECT_TRUE(scanner.opened) << "the scanner could not open the new copy";
            // The first rename met the scanner's hold.
            EXPECT_FALSE(g_renames[0].ok);
            EXPECT_THAT(g_renames[0].error, ::testing::AnyOf(DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_ACCESS_DENIED}));
            EXPECT_TRUE(scanner.answeredWhileHeld) << "the window did not answer while the copy waited";
        }
        if (c.number == 0) {
            EXPECT_TRUE(g_renames.back().ok);
            EXPECT_FALSE(Exists(Path(L"NL6.EXE") + win32::kPartialSuffix));
        }
        DeleteFileW((Path(L"NL6.EXE") + win32::kPartialSuffix).c_str());
    }
}

// The whole update in this process, on the real file system, with a scanner
// getting into the new NL6.EXE: a brief hold costs the user no box, and a
// hold that lasts meets the same boxes as a NL6.EXE still running.
TEST_F(WinTest, UpdateShowsNoBoxForABriefScanAndTheUsualOnesForALastingHold) {
    struct Case {
        const char* name;
        DWORD holdMs;
        std::vector<::testing::Matcher<std::wstring>> boxes;
        bool replaced;
    };
    const auto closed = HasSubstr(L"Old version of NOVA LANTERN successfully closed.");
    const auto wait = ::testing::Eq(L"Please wait a few seconds and press OK again.");
    const auto manual = HasSubstr(L"NOVA LANTERN was not successfully closed to apply the update.");
    const Case cases[] = {
        {"brief scan", 300, {closed}, true},
        {"lasting hold", INFINITE, {closed, wait, wait, wait, wait, manual}, false},
    };
    HWND window = CreateWindowExW(0, L"STATIC", L"nl-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    win32::ScopeExit destroy([window] { DestroyWindow(window); });
    const std::string standIn = ReadText(bin + L"\\standin.exe");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), standIn + "NLTAG:old"));
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), standIn + "NLTAG:new"));
        platform->messages.clear();
        platform->ended = false;
        Scanner scanner;
        scanner.holdMs = c.holdMs;
        scanner.window = window;
        win32::UniqueHandle thread(CreateThread(nullptr, 0, &Scanner::Run, &scanner, 0, nullptr));
        ASSERT_TRUE(thread);
        g_scanner = &scanner;
        g_renameError = 0;
        g_renames.clear();

        RunOutcome outcome;
        {
            ImportPatch patch("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&ScannedMoveFileEx));
            ASSERT_TRUE(patch.Applied());
            g_movePatch = &patch;
            UpdateSequence sequence(*platform);
            outcome = sequence.Run();
            g_movePatch = nullptr;
        }
        g_scanner = nullptr;
        SetEvent(scanner.release.get());
        ASSERT_EQ(WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);

        EXPECT_TRUE(scanner.opened);
        ASSERT_FALSE(g_renames.empty());
        EXPECT_FALSE(g_renames[0].ok) << "the scanner did not hold the new copy at the rename";
        EXPECT_THAT(platform->messages, ::testing::ElementsAreArray(c.boxes));
        EXPECT_EQ(outcome, c.replaced ? RunOutcome::Ended : RunOutcome::Stopped);
        EXPECT_EQ(platform->ended, c.replaced);
        if (outcome == RunOutcome::Ended) {
            HWND started = robot::WaitForWindow(0, L"Ardeko's NOVA LANTERN ", 60000);
            EXPECT_NE(started, nullptr) << "the new version was not started";
            if (started != nullptr) robot::Process::Attach(robot::ProcessOfWindow(started)).Terminate();
        }
        EXPECT_EQ(ReadText(Path(L"NL6.EXE")).substr(standIn.size()), c.replaced ? "NLTAG:new" : "NLTAG:old");
        EXPECT_EQ(Exists(Path(L"NL6.EX_")), !c.replaced) << "the staged copy is kept only when the update gave up";
        DeleteFileW((Path(L"NL6.EXE") + win32::kPartialSuffix).c_str());
    }
}

// A program folder whose name no ANSI code page holds.
class NonLatinFolderTest : public WinTest {
protected:
    std::wstring FolderSuffix() const override { return L"-\u041d\u043e\u0432\u0430-\u65b0\u7248-\u039b"; }
};

TEST_F(NonLatinFolderTest, ComponentInstallsAndRegistersThere) {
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
    CreateDirectoryW(Path(L"ArdekoSys").c_str(), nullptr);
    CopyFixture(L"fixture_ok.dll", L"ArdekoSys\\Corvane.dll");
    ComponentInstaller installer(*platform);
    const std::wstring dll = Path(L"ArdekoSys\\Corvane.dll");

    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L""));
    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L"u"));
    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L"U"));
    EXPECT_FALSE(installer.gRegisterOcxDll(dll, L"x"));

    EXPECT_THAT(platform->messages, ElementsAre(L"Unknown command handle"));
    // Loaded again for the unknown command, and left loaded as documented.
    EXPECT_NE(GetModuleHandleW(dll.c_str()), nullptr);
    const auto log = Log(L"ArdekoSys");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(log[0], HasSubstr("DllRegisterServer"));
    EXPECT_THAT(log[1], HasSubstr("DllUnregisterServer"));
    EXPECT_THAT(log[2], HasSubstr("DllUnregisterServer"));
    const std::string ownThread = "thread=" + std::to_string(GetCurrentThreadId()) + " ";
    for (const auto& line : log) EXPECT_THAT(line, ::testing::Not(HasSubstr(ownThread)));
}

TEST_F(WinTest, RegistrationReleasesLibraryOnSuccess) {
    CopyFixture(L"fixture_ok.dll", L"Corvane.dll");
    ComponentInstaller installer(*platform);
    EXPECT_TRUE(installer.gRegisterOcxDll(Path(L"Corvane.dll"), L""));
    EXPECT_EQ(GetModuleHandleW(Path(L"Corvane.dll").c_str()), nullptr);
    EXPECT_TRUE(DeleteFileW(Path(L"Corvane.dll").c_str()));
}

// One registration of a fixture library, each in a folder of its own, and
// what it should end in.
struct RegistrationCase {
    const wchar_t* fixture;
    bool withHelper;  // the helper library beside it
    bool result;
    // The message, after "Could Not register <path> Error: " when
    // `registerError`; empty: none. Several: the words differ between
    // Windows and Wine.
    std::vector<std::wstring> messages;
    bool registerError = false;
    bool leftLoaded = false;
};

void ExpectRegistrationOutcomes(TestPlatform& platform, const std::wstring& folder, const std::wstring& bin,
                                const std::vector<RegistrationCase>& cases) {
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.fixture) + (c.withHelper ? " with helper" : ""));
        const std::wstring sub = folder + L"\\case" + std::to_wstring(&c - cases.data());
        ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
        const std::wstring library = sub + L"\\Component.dll";
        ASSERT_TRUE(CopyFileW((bin + L"\\" + c.fixture).c_str(), library.c_str(), FALSE));
        if (c.withHelper)
            ASSERT_TRUE(CopyFileW((bin + L"\\fixture_helper.dll").c_str(), (sub + L"\\fixture_helper.dll").c_str(),
                                  FALSE));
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
        EXPECT_EQ(GetModuleHandleW(library.c_str()) != nullptr, c.leftLoaded);
    }
}

TEST_F(WinTest, RegistrationOutcomesOfTheFixtureLibraries) {
    ExpectRegistrationOutcomes(
        *platform, folder, bin,
        {
            {L"fixture_ok.dll", false, true, {}},
            {L"fixture_fails.dll", false, false, {L"Unspecified error", L"Call failed."}, true},  // E_FAIL
            {L"fixture_denied.dll", false, false, {L"Access is denied.", L"Access denied."}, true},
            {L"fixture_fails_class.dll", false, false, {L"0x80040201"}, true},  // no words for SELFREG_E_CLASS
            {L"fixture_noentry.dll", false, false, {L"Process failed in obtaining entry point or creating thread."}},
            {L"not_a_library.dll", false, false, {L"Failure loading control DLL"}},
            {L"fixture_needs_helper.dll", true, true, {}},
            // The helper is also in the folder of this program, which the load
            // searches as it searches the updater's.
            {L"fixture_needs_helper.dll", false, true, {}},
            {L"fixture_broadcast.dll", false, true, {}},
        });
}

// An exception ends the registration, not this program; what the library
// was doing is cut off, so it stays loaded. Apart from the other outcomes
// because the emulated 32-bit run leaves it out (see tests/win32/CMakeLists.txt).
TEST_F(WinTest, RegistrationThatCrashesEndsOnlyItsOwnThread) {
    ExpectRegistrationOutcomes(*platform, folder, bin,
                               {
                                   {L"fixture_crashes.dll", false, false, {L"Exception 0xC0000005"}, true, true},
                                   {L"fixture_raises.dll", false, false, {L"Exception 0xE06D7363"}, true, true},
                                   {L"fixture_overflows.dll", false, false, {L"Exception 0xC00000FD"}, true, true},
                               });
}

// A library that another library imports from the program folder (the
// folder of the program that loads it) is found; one only in the current
// folder or on PATH is not.
TEST_F(WinTest, RegistrationDependencyIsNotTakenFromTheCurrentFolderOrPath) {
    // A helper that only this test knows, so that the test program's own
    // folder, searched as the program folder, cannot hold it.
    ASSERT_TRUE(CreateDirectoryW(Path(L"component").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Path(L"current").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Path(L"onpath").c_str(), nullptr));
    const std::string helper = ReadText(bin + L"\\fixture_helper.dll");
    std::string needer = ReadText(bin + L"\\fixture_needs_helper.dll");
    // The import names the helper by a name of the same length.
    const auto at = needer.find("fixture_helper.dll");
    ASSERT_NE(at, std::string::npos);
    needer.replace(at, 18, "fixture_helpeX.dll");
    ASSERT_TRUE(WriteText(Path(L"component\\Component.dll"), needer));
    ASSERT_TRUE(WriteText(Path(L"current\\fixture_helpeX.dll"), helper));
    ASSERT_TRUE(WriteText(Path(L"onpath\\fixture_helpeX.dll"), helper));

    wchar_t savedFolder[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, savedFolder);
    std::wstring savedPath(32767, L'\0');
    savedPath.resize(GetEnvironmentVariableW(L"PATH", savedPath.data(), static_cast<DWORD>(savedPath.size())));
    ASSERT_TRUE(SetCurrentDirectoryW(Path(L"current").c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (Path(L"onpath") + L";" + savedPath).c_str()));
    win32::ScopeExit restore([&] {
        SetCurrentDirectoryW(savedFolder);
        SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    });

    ComponentInstaller installer(*platform);
    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"component\\Component.dll"), L""));
    EXPECT_THAT(platform->messages, ElementsAre(L"Failure loading control DLL"));

    // The control: beside the component, the same helper is found.
    ASSERT_TRUE(WriteText(Path(L"component\\fixture_helpeX.dll"), helper));
    platform->messages.clear();
    EXPECT_TRUE(installer.gRegisterOcxDll(Path(L"component\\Component.dll"), L""));
    EXPECT_THAT(platform->messages, IsEmpty());
}

// The attribute goes, the others stay; a missing file is no failure.
TEST_F(WinTest, ClearReadOnlyClearsOnlyThatAttribute) {
    // Without it a delete is refused, as if a program held the file.
    ASSERT_TRUE(WriteText(Path(L"kept"), "x"));
    ASSERT_TRUE(SetFileAttributesW(Path(L"kept").c_str(), FILE_ATTRIBUTE_READONLY));
    try {
        platform->RemoveFile(Path(L"kept"));
        ADD_FAILURE() << "a read-only file was deleted: this test would prove nothing";
    } catch (const Failure& f) {
        EXPECT_EQ(f.Number(), 70);
    }

    struct Case {
        const char* name;
        DWORD before;
        DWORD after;
    };
    const Case cases[] = {
        {"read-only", FILE_ATTRIBUTE_READONLY, 0},
        {"read-only hidden", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
        {"writable hidden", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
    };
    // Wine shows a file without attributes as an archive: these are the ones compared.
    constexpr DWORD kCompared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = Path(L"NL6.EX_");
        ASSERT_TRUE(WriteText(file, "new"));
        ASSERT_TRUE(SetFileAttributesW(file.c_str(), c.before));

        platform->ClearReadOnly(file);

        EXPECT_EQ(GetFileAttributesW(file.c_str()) & kCompared, c.after);
        platform->RemoveFile(file);
        EXPECT_FALSE(Exists(file));
    }
    platform->ClearReadOnly(Path(L"missing"));
}

TEST_F(WinTest, RegistrationThatHangsTimesOutAfterTenSeconds) {
    CopyFixture(L"fixture_hangs.dll", L"Hangs.dll");
    ComponentInstaller installer(*platform);

    const DWORD start = GetTickCount();
    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"Hangs.dll"), L""));
    const DWORD elapsed = GetTickCount() - start;

    EXPECT_GE(elapsed, 9900u);
    EXPECT_LT(elapsed, 14000u);
    EXPECT_THAT(platform->messages, ElementsAre(L"Process failed in signaled state or time-out."));
    // The entry may still run, so its library must still be loaded.
    EXPECT_NE(GetModuleHandleW(Path(L"Hangs.dll").c_str()), nullptr);
}

// A stand-in main application run from `folder`, as the real one runs from
// the program folder.
robot::Process StartStandIn(const std::wstring& bin, const std::wstring& folder, const std::wstring& args) {
    const std::wstring exe = folder + L"\\standin.exe";
    if (!Exists(exe)) EXPECT_TRUE(::CopyFileW((bin + L"\\standin.exe").c_str(), exe.c_str(), TRUE)) << GetLastError();
    const std::wstring line = robot::QuoteArgument(exe) + L" " + args;
    try {
        return robot::Process::Start(line, folder);
    } catch (const std::system_error& e) {
        // Wine now and then refuses to start a program file copied a moment
        // before with "Internal error"; a second start then works. Anything
        // else, or a second refusal, is the test's failure.
        if (e.code().value() != ERROR_INTERNAL_ERROR) throw;
        Sleep(200);
        return robot::Process::Start(line, folder);
    }
}

TEST_F(WinTest, WindowSearchMatchesWholeTitleAndCloseRequestCarriesOnes) {
    const std::wstring record = Path(L"record.txt");
    robot::Process app = StartStandIn(bin, folder, L"--record " + robot::QuoteArgument(record));
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));

    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(platform->IsWindow(window));
    EXPECT_EQ(platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN"), 0u) << "title without the blank";
    EXPECT_EQ(platform->FindWindowByTitle(L"Ardeko's NOVA"), 0u) << "a prefix of the title";

    auto process = platform->OpenProcessToWait(window);
    ASSERT_TRUE(process);
    EXPECT_TRUE(platform->PostCloseRequest(window));
    EXPECT_TRUE(process->WaitForExit(30000));
    EXPECT_FALSE(platform->IsWindow(window));
    EXPECT_FALSE(platform->PostCloseRequest(window)) << "no window to post to";
    EXPECT_THAT(ReadText(record), HasSubstr("close msg=16 wparam=1 lparam=1"));
}

// Other programs show the same titles: only a window whose process runs a
// program file from the program folder itself is NOVA LANTERN's.
TEST_F(WinTest, WindowSearchTakesOnlyWindowsOfProgramsInTheProgramFolder) {
    struct Folder {
        std::wstring path;
        ~Folder() { test::RemoveTree(path); }
    };
    const Folder sibling{folder + L"2"};  // the program folder's name is a prefix of it
    ASSERT_TRUE(CreateDirectoryW(sibling.path.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Path(L"sub").c_str(), nullptr));
    const std::wstring main = L"--title \"Ardeko's NOVA LANTERN \"", plain = L"--title \"Ardeko's NOVA LANTERN\"";

    // Started first, so that the foreign windows come before it in the search.
    robot::Process ours = StartStandIn(bin, folder, main);
    ASSERT_TRUE(robot::WaitForWindow(ours, L"Ardeko's NOVA LANTERN ", 60000));
    std::vector<robot::Process> others;
    for (const auto& [where, args] : {std::pair{sibling.path, main}, {sibling.path, plain}, {Path(L"sub"), main},
                                      {Path(L"sub"), plain}}) {
        others.push_back(StartStandIn(bin, where, args));
        ASSERT_TRUE(robot::WaitForWindow(others.back(), args == main ? L"Ardeko's NOVA LANTERN " : L"Ardeko's NOVA LANTERN",
                                         60000));
    }
    ASSERT_NE(robot::ProcessOfWindow(FindWindowW(nullptr, L"Ardeko's NOVA LANTERN ")), ours.Id())
        << "a foreign window should come first, or this shows nothing";

    const WindowId found = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(found)), ours.Id());
    EXPECT_EQ(platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN"), 0u);

    // The same folder written in other case.
    std::wstring upper = folder;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    ASSERT_NE(upper, folder);
    TestPlatform shouting(upper);
    EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(shouting.FindWindowByTitle(L"Ardeko's NOVA LANTERN "))),
              ours.Id());

    // The updater's own windows never count, whatever their title.
    HWND own = CreateWindowExW(0, L"STATIC", L"Ardeko's NOVA LANTERN", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    win32::ScopeExit destroy([own] { DestroyWindow(own); });
    TestPlatform fromTheBuild(bin);
    EXPECT_EQ(fromTheBuild.FindWindowByTitle(L"Ardeko's NOVA LANTERN"), 0u);
    for (robot::Process& p : others) EXPECT_TRUE(p.Running()) << "a foreign program was touched";
}

// The updater knows its folder by one path, NOVA LANTERN runs from it by
// another: the search goes by what the folders are, not by how they are written.
TEST(SecondDriveTest, WindowSearchKnowsTheProgramFolderHoweverItsPathIsWritten) {
    const test::SecondDrive drive = test::SecondDriveFromEnvironment();
    if (drive.letter.empty()) GTEST_SKIP() << "needs a second drive letter: the ctest entry runs second_drive.sh";
    const std::wstring bin = test::ModuleFolder();
    // A long name, so that the file system has a short one for it.
    const std::wstring name = L"NOVA LANTERN program folder";
    const std::wstring folder = drive.root + L"\\" + name, sibling = folder + L"2", sub = folder + L"\\sub";
    for (const std::wstring& f : {folder, sibling, sub}) ASSERT_TRUE(CreateDirectoryW(f.c_str(), nullptr)) << GetLastError();
    struct Cleanup {
        std::wstring folder, sibling;
        ~Cleanup() {
            test::RemoveTree(folder);
            test::RemoveTree(sibling);
        }
    } cleanup{folder, sibling};
    const std::wstring throughDrive = drive.letter + L"\\" + name;
    ASSERT_TRUE(Exists(throughDrive + L"\\sub")) << "the drive does not lead to the folder";

    std::wstring upper = folder;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    wchar_t shortPath[MAX_PATH] = L"";
    const DWORD shortLength = GetShortPathNameW(folder.c_str(), shortPath, MAX_PATH);
    std::wstring shortForm(shortPath, shortLength < MAX_PATH ? shortLength : 0);
    // Only a file system that gives short names makes that case.
    if (CompareStringOrdinal(shortForm.c_str(), -1, folder.c_str(), -1, TRUE) == CSTR_EQUAL) shortForm.clear();

    struct Case {
        const char* name;
        std::wstring runsFrom;     // where NOVA LANTERN is started from
        std::wstring programFolder;  // the updater's folder as it has it
        bool found;
    };
    const Case cases[] = {
        {"the same path", folder, folder, true},
        {"another case", folder, upper, true},
        {"the short form", folder, shortForm, true},
        {"the updater through the second drive letter", folder, throughDrive, true},
        {"NOVA LANTERN through the second drive letter", throughDrive, folder, true},
        {"a sibling whose name begins with the folder's", sibling, folder, false},
        {"the sibling through the second drive letter", drive.letter + L"\\" + name + L"2", folder, false},
        {"a folder inside it", sub, folder, false},
        {"the folder around the updater's", folder, sub, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.programFolder.empty()) {
            std::printf("no short name for %s: case left out\n", robot::Utf8(folder).c_str());
            continue;
        }
        robot::Process app = StartStandIn(bin, c.runsFrom, L"");
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));

        TestPlatform platform(c.programFolder);
        const WindowId window = platform.FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
        EXPECT_EQ(window != 0, c.found);
        if (window != 0) EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(window)), app.Id());
        app.Terminate();
        ASSERT_TRUE(app.WaitForExit(10000));
    }
}

TEST_F(WinTest, WaitsEndAtTheirLimitAndTerminateEndsTheProcess) {
    robot::Process app = StartStandIn(bin, folder, L"--title \"Ardeko's NOVA LANTERN\" --on-close ignore");
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN", 60000));
    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN");
    auto process = platform->OpenProcessToWait(window);
    ASSERT_TRUE(process);

    EXPECT_TRUE(platform->PostCloseRequest(window));
    DWORD start = GetTickCount();
    EXPECT_FALSE(process->WaitForExit(1500));
    EXPECT_GE(GetTickCount() - start, 1400u);
    start = GetTickCount();
    EXPECT_FALSE(platform->WaitForWindowGone(window, 1500));
    EXPECT_GE(GetTickCount() - start, 1400u);

    platform->TerminateProcessOfWindow(window);
    EXPECT_FALSE(platform->IsWindow(window)) << "gone by the time Terminate returns";
    EXPECT_EQ(app.ExitCode(), std::optional<DWORD>(0));
    EXPECT_TRUE(process->WaitForExit(0));
}

// As a program running with higher rights than the updater: it may be
// waited on and its image queried, but not ended.
TEST_F(WinTest, ProcessThatMayNotBeEndedIsStillFoundAndWaitedFor) {
    const std::wstring record = Path(L"record.txt");
    robot::Process app =
        StartStandIn(bin, folder, L"--deny-end yes --on-close delay:1000 --record " + robot::QuoteArgument(record));
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
    ASSERT_THAT(ReadText(record), HasSubstr("deny-end ok"));
    ASSERT_EQ(win32::UniqueHandle(OpenProcess(PROCESS_TERMINATE, FALSE, app.Id())), nullptr)
        << "the system lets anyone end it: this test would show nothing";

    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    ASSERT_NE(window, 0u);
    platform->TerminateProcessOfWindow(window);
    EXPECT_TRUE(app.Running());

    auto process = platform->OpenProcessToWait(window);
    ASSERT_TRUE(process) << "waiting must not need the right to end it";
    EXPECT_TRUE(platform->PostCloseRequest(window));
    EXPECT_TRUE(process->WaitForExit(30000));
    EXPECT_FALSE(app.Running());
}

TEST_F(WinTest, WaitForWindowGoneEndsWhenTheWindowCloses) {
    robot::Process app = StartStandIn(bin, folder, L"--on-close delay:500");
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(platform->PostCloseRequest(window));
    EXPECT_TRUE(platform->WaitForWindowGone(window, 30000));
    EXPECT_FALSE(platform->IsWindow(window));
}

// Sends to `target` from another thread shortly after it starts.
struct Sender {
    HWND target;
    bool answered = false;
};

DWORD WINAPI SendSoon(LPVOID parameter) {
    auto* sender = static_cast<Sender*>(parameter);
    Sleep(200);
    DWORD_PTR result = 0;
    sender->answered = SendMessageTimeoutW(sender->target, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &result) != 0;
    return 0;
}

// A program asking the user something still answers; one busy for a while
// answers late, and is not hung either; a hung one does not answer, and
// judging it keeps the updater's own window answering.
TEST_F(WinTest, WindowAnswersTellsAHungProgramFromOneThatAsks) {
    struct Case {
        const wchar_t* onClose;
        const char* handling;  // the stand-in's line once it handles the request
        bool answers;
        DWORD atLeastMs;  // how long the probe must take: the busy one is still busy
    };
    const Case cases[] = {{L"ask", "close msg=16", true, 0},
                          {L"ignore", "close msg=16", true, 0},
                          {L"busy:2000", "busy", true, 1000},
                          {L"hang", "hang", false, 0}};
    // A window of this thread, as the update window is: another thread sends
    // to it while the probe runs. Message-only, so that no broadcast of
    // another test ever waits for it.
    HWND own = CreateWindowExW(0, L"STATIC", L"nl-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    win32::ScopeExit destroy([own] { DestroyWindow(own); });
    for (const Case& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.onClose));
        const std::wstring record = Path(L"probe-" + std::to_wstring(&c - cases) + L".log");
        robot::Process app = StartStandIn(
            bin, folder, std::wstring(L"--on-close ") + c.onClose + L" --record " + robot::QuoteArgument(record));
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
        const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
        ASSERT_TRUE(platform->PostCloseRequest(window));
        // The close request is being handled: its box is up, or it hangs.
        ASSERT_TRUE(test::WaitForLine(record, c.handling, 30000));
        if (c.onClose == std::wstring(L"ask"))
            ASSERT_TRUE(test::WaitUntil([&] { return !robot::MessageBoxes(app.Id()).empty(); }, 30000));
        EXPECT_TRUE(app.Running());

        Sender sender{own};
        win32::UniqueHandle thread(CreateThread(nullptr, 0, SendSoon, &sender, 0, nullptr));
        ASSERT_TRUE(thread);

        const ULONGLONG probed = GetTickCount64();
        EXPECT_EQ(platform->WindowAnswers(window), c.answers);
        EXPECT_GE(GetTickCount64() - probed, c.atLeastMs) << "the probe did not wait out the busy time";

        EXPECT_EQ(win32::WaitPumping(thread.get(), 10000, nullptr), WAIT_OBJECT_0);
        // The hung probe takes seconds: the send falls inside it.
        EXPECT_TRUE(sender.answered) << "the probe held this thread's window";
        EXPECT_TRUE(app.Running()) << "the probe only asks";
    }
}

TEST_F(WinTest, StartedProgramIsBroughtToTheFront) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    const TaskId task = platform->StartProgram(Path(L"NL6.EXE"));
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));

    platform->Activate(task);

    HWND front = GetForegroundWindow();
    EXPECT_EQ(robot::ProcessOfWindow(front), static_cast<DWORD>(task));
    EXPECT_EQ(robot::WindowText(front), L"Ardeko's NOVA LANTERN ");
    started.Terminate();
}

TEST_F(WinTest, ActivationWaitsForAWindowShownAfterTheProgramTakesInput) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    // As a program that shows a splash or asks for a login first: it takes
    // input well before its main window is up.
    ASSERT_TRUE(SetEnvironmentVariableW(L"NL_STANDIN_ARGS", L"--show-after 1500"));
    win32::ScopeExit unset([] { SetEnvironmentVariableW(L"NL_STANDIN_ARGS", nullptr); });
    const TaskId task = platform->StartProgram(Path(L"NL6.EXE"));
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));
    const ULONGLONG began = GetTickCount64();

    platform->Activate(task);

    EXPECT_GE(GetTickCount64() - began, 1000u) << "activation returned before the window was shown";
    HWND front = GetForegroundWindow();
    EXPECT_EQ(robot::ProcessOfWindow(front), static_cast<DWORD>(task));
    EXPECT_EQ(robot::WindowText(front), L"Ardeko's NOVA LANTERN ");
    started.Terminate();
}

// The starts that reach the system, by the way they go.
int g_tokenStarts = 0;
int g_directStarts = 0;
ImportPatch* g_tokenStartPatch = nullptr;

BOOL WINAPI CountingCreateProcessWithToken(HANDLE token, DWORD logonFlags, LPCWSTR application, LPWSTR commandLine,
                                           DWORD flags, LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                           LPPROCESS_INFORMATION info) {
    ++g_tokenStarts;
    return g_tokenStartPatch->Original<decltype(&CreateProcessWithTokenW)>()(
        token, logonFlags, application, commandLine, flags, environment, folder, startup, info);
}

BOOL WINAPI CountingCreateProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                  LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                  LPPROCESS_INFORMATION info) {
    ++g_directStarts;
    return g_createProcessPatch->Original<decltype(&CreateProcessW)>()(
        application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment, folder,
        startup, info);
}

// An elevated updater starts the new version with the rights of the
// desktop's shell. Wine reports every token elevated, the shell's too, so
// there the platform is told to take the shell as running at the user's
// level: the calls are the ones made on Windows, the level they give is not
// seen here. The whole update runs in this process, beside a stand-in shell.
TEST_F(WinTest, ElevatedUpdateStartsTheNewVersionWithTheShellsRights) {
    ASSERT_TRUE(platform->RunsElevated()) << "Wine's token no longer reports UAC's elevated one: this shows nothing";
    EXPECT_EQ(platform->DesktopShellLevel(), ShellLevel::None) << "a shell window before the stand-in registered one";

    const std::wstring shellFolder = Path(L"shell");
    ASSERT_TRUE(CreateDirectoryW(shellFolder.c_str(), nullptr));
    const std::wstring shellLog = shellFolder + L"\\shell.log";
    robot::Process shell = StartStandIn(
        bin, shellFolder, L"--title \"Stand-in shell\" --shell yes --record " + robot::QuoteArgument(shellLog));
    win32::ScopeExit endShell([&] { shell.Terminate(); });
    ASSERT_TRUE(test::WaitForLine(shellLog, "shell ok", 60000)) << ReadText(shellLog);
    // As Wine reports it: elevated, so an updater without the test's setting starts directly.
    EXPECT_EQ(platform->DesktopShellLevel(), ShellLevel::Elevated);

    const std::string standIn = ReadText(bin + L"\\standin.exe");
    ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), standIn + "NLTAG:old"));
    ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), standIn + "NLTAG:new"));
    TestPlatform elevated(folder, true);
    ASSERT_EQ(elevated.DesktopShellLevel(), ShellLevel::User);
    g_tokenStarts = g_directStarts = 0;
    RunOutcome outcome;
    {
        ImportPatch tokenPatch("advapi32.dll", "CreateProcessWithTokenW",
                               reinterpret_cast<void*>(&CountingCreateProcessWithToken));
        ImportPatch directPatch("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CountingCreateProcess));
        ASSERT_TRUE(tokenPatch.Applied());
        ASSERT_TRUE(directPatch.Applied());
        g_tokenStartPatch = &tokenPatch;
        g_createProcessPatch = &directPatch;
        UpdateSequence sequence(elevated);
        outcome = sequence.Run();
        g_tokenStartPatch = nullptr;
        g_createProcessPatch = nullptr;
    }

    EXPECT_EQ(outcome, RunOutcome::Ended);
    EXPECT_TRUE(elevated.ended);
    EXPECT_THAT(elevated.messages, ElementsAre(HasSubstr(L"Old version of NOVA LANTERN successfully closed.")));
    EXPECT_EQ(g_tokenStarts, 1) << "not started with the shell's token";
    EXPECT_EQ(g_directStarts, 0) << "started directly as well";
    // It runs from the program folder, with it as working folder: its record
    // lands there. And it is in front.
    HWND started = test::WaitForWindowIn(folder, L"Ardeko's NOVA LANTERN ", 60000);
    ASSERT_NE(started, nullptr) << "the new version was not started";
    robot::Process newVersion = robot::Process::Attach(robot::ProcessOfWindow(started));
    EXPECT_THAT(ReadLines(Path(L"standin.log")),
                ::testing::Contains(HasSubstr("exe=" + robot::Utf8(Path(L"NL6.EXE")) + " tag=new")));
    EXPECT_EQ(robot::ProcessOfWindow(GetForegroundWindow()), newVersion.Id());
    EXPECT_FALSE(Exists(Path(L"NL6.EX_")));
    EXPECT_FALSE(Exists(Path(L"NL6.EXE.previous")));
    newVersion.Terminate();
}

// A program that never shows a window within the limit: the activation
// gives up after its ten seconds with its error.
TEST_F(WinTest, ActivationOfAProgramThatShowsNoWindowInTimeFails) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    ASSERT_TRUE(SetEnvironmentVariableW(L"NL_STANDIN_ARGS", L"--show-after 60000"));
    win32::ScopeExit unset([] { SetEnvironmentVariableW(L"NL_STANDIN_ARGS", nullptr); });
    const TaskId task = platform->StartProgram(Path(L"NL6.EXE"));
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));
    const ULONGLONG began = GetTickCount64();

    std::int32_t number = 0;
    try {
        platform->Activate(task);
    } catch (const Failure& f) {
        number = f.Number();
    }

    const ULONGLONG took = GetTickCount64() - began;
    EXPECT_EQ(number, 5) << "activated a program without a window";
    EXPECT_GE(took, 9900u) << "gave up before the limit";
    EXPECT_LT(took, 14000u);
    EXPECT_TRUE(started.Running());
    EXPECT_TRUE(platform->IsRunning(task));
    started.Terminate();
    EXPECT_TRUE(test::WaitUntil([&] { return !platform->IsRunning(task); }, 10000)) << "ended, still counted as running";
}

TEST_F(WinTest, ActivationFailsWithoutATask) {
    try {
        platform->Activate(0);
        ADD_FAILURE() << "activated nothing";
    } catch (const Failure& f) {
        EXPECT_EQ(f.Number(), 5);
    }
    EXPECT_THROW(platform->StartProgram(Path(L"missing.exe")), Failure);
}

}  // namespace
}  // namespace nl
