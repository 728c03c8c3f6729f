// The file services on a real Windows API (Wine): the existence tests, the
// copy that replaces in one step, the second name of the version in place,
// the failures they raise, and a scanner that holds a file just written.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_sequence.h"
#include "components/component_installer.h"
#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "tests/robot/robot.h"
#include "tests/win32/platform_test_support.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using ::testing::HasSubstr;
using test::Exists;
using test::ImportPatch;
using test::ReadText;
using test::WinTest;
using test::WriteText;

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

// A copy that fails for good leaves nothing half written. (A refused one
// keeps its whole copy for the retry, below.)
TEST_F(WinTest, FailedCopyLeavesDestinationUntouched) {
    struct Case {
        const char* name;
        std::wstring source;
        std::wstring destination;
        std::int32_t number;
        const wchar_t* description;
    };
    const Case cases[] = {
        {"missing source", L"missing", L"NL6.EXE", 53, L"File not found"},
        {"destination folder missing", L"NL6.EX_", L"nofolder\\NL6.EXE", 76, L"Path not found"},
        {"source is a folder", L"folder", L"NL6.EXE", 75, L"Path/File access error"},
        // Opens and sizes like any file, then its first read fails with a
        // device error (Linux EIO): the temporary file exists by then.
        {"source unreadable", L"Z:\\proc\\self\\mem", L"NL6.EXE", 71, L"Disk not ready"},
    };
    CreateDirectoryW(Path(L"folder").c_str(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), "new"));
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), "old"));
        try {
            platform->CopyFileOver(c.source[1] == L':' ? c.source : Path(c.source), Path(c.destination));
            ADD_FAILURE() << "copy succeeded";
        } catch (const Failure& f) {
            EXPECT_EQ(f.Number(), c.number);
            EXPECT_EQ(f.Description(), c.description);
        }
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

// A link refused for any reason: volumes without links answer in their own
// ways (FAT, network shares, other file systems), and a file can be at its
// most links. The second name is then a whole copy, whatever the refusal.
DWORD g_linkError = 0;
BOOL WINAPI RefusingCreateHardLink(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES) {
    SetLastError(g_linkError);
    return FALSE;
}

DWORD LinksOf(const std::wstring& path) {
    win32::UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                       nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return file && GetFileInformationByHandle(file.get(), &info) ? info.nNumberOfLinks : 0;
}

TEST_F(WinTest, FileKeptUnderASecondNameIsAWholeCopyWhereverTheLinkIsRefused) {
    const std::string old(100000, 'o');
    const DWORD refusals[] = {ERROR_NOT_SUPPORTED,  ERROR_INVALID_FUNCTION, ERROR_ACCESS_DENIED,
                              ERROR_NOT_SAME_DEVICE, ERROR_TOO_MANY_LINKS,  ERROR_INVALID_PARAMETER,
                              ERROR_BAD_NET_RESP,   ERROR_BAD_DEV_TYPE};
    // The control: unrefused, the second name is a link.
    ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), old));
    platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
    ASSERT_EQ(LinksOf(Path(L"NL6.EXE")), 2u) << "no hard link here: the refusals test nothing";
    ASSERT_TRUE(DeleteFileW(Path(L"NL6.EXE.previous").c_str()));

    ImportPatch patch("kernel32.dll", "CreateHardLinkW", reinterpret_cast<void*>(&RefusingCreateHardLink));
    ASSERT_TRUE(patch.Applied());
    for (const DWORD refusal : refusals) {
        SCOPED_TRACE(refusal);
        g_linkError = refusal;
        try {
            platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
        } catch (const Failure& f) {
            ADD_FAILURE() << "not kept: " << robot::Utf8(f.Description());
        }
        EXPECT_TRUE(ReadText(Path(L"NL6.EXE.previous")) == old);
        EXPECT_EQ(LinksOf(Path(L"NL6.EXE")), 1u) << "not a copy of its own";
        EXPECT_FALSE(Exists(Path(L"NL6.EXE.previous") + win32::kPartialSuffix));

        // A name already taken is never overwritten, linked or not.
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE.previous"), "kept before"));
        try {
            platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
            ADD_FAILURE() << "overwrote the kept version";
        } catch (const Failure& f) {
            EXPECT_EQ(f.Number(), 58);
        }
        EXPECT_EQ(ReadText(Path(L"NL6.EXE.previous")), "kept before");
        ASSERT_TRUE(DeleteFileW(Path(L"NL6.EXE.previous").c_str()));
    }
}

// Held by a program in a way that refuses its replace, NL6.EXE gets no second
// name: one made then could not be removed again until the program lets go.
// Unreadable, it is never taken for a file with other content.
TEST_F(WinTest, FileHeldByAProgramGetsNoSecondName) {
    struct Hold {
        const char* name;
        DWORD access;
        DWORD share;
        bool readable;  // by others
    };
    const Hold holds[] = {
        {"as a running program holds its file", GENERIC_READ, FILE_SHARE_READ, true},
        {"sharing all but its removal", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"writing, sharing reading and removal", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, true},
        {"sharing nothing", GENERIC_READ, 0, false},
    };
    for (const Hold& h : holds) {
        SCOPED_TRACE(h.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), "old"));
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), "old"));
        win32::UniqueFile hold(CreateFileW(Path(L"NL6.EXE").c_str(), h.access, h.share, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hold);
        try {
            platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
            ADD_FAILURE() << "kept a held file";
        } catch (const Failure& f) {
            EXPECT_EQ(f.Number(), 70);
        }
        EXPECT_FALSE(Exists(Path(L"NL6.EXE.previous")));
        std::int32_t compared = 0;
        try {
            EXPECT_TRUE(platform->SameContent(Path(L"NL6.EX_"), Path(L"NL6.EXE")));
        } catch (const Failure& f) {
            compared = f.Number();
        }
        EXPECT_EQ(compared, h.readable ? 0 : 70);
        hold.reset();
        platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous"));
        EXPECT_EQ(ReadText(Path(L"NL6.EXE.previous")), "old") << "not kept once let go";
        ASSERT_TRUE(DeleteFileW(Path(L"NL6.EXE.previous").c_str()));
    }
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

// Counts the copies written: each open of a copy's temporary file for writing.
int g_copiesWritten = 0;
ImportPatch* g_createPatch = nullptr;
HANDLE WINAPI CountingCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE model) {
    if ((access & GENERIC_WRITE) && std::wstring_view(name).ends_with(win32::kPartialSuffix)) ++g_copiesWritten;
    return g_createPatch->Original<decltype(&CreateFileW)>()(name, access, share, security, disposition, flags, model);
}

// A scanner that gets into each new copy between its close and its rename,
// and holds it, sharing reading only, until the test lets it go.
win32::UniqueFile g_scan;
bool g_scanCopies = false;
BOOL WINAPI CopyScannedAtItsRename(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (g_scanCopies && !g_scan)
        g_scan.reset(CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    return g_movePatch->Original<decltype(&MoveFileExW)>()(from, to, flags);
}

// A replace refused after its copy was written, by a hold that outlasts the
// quiet wait (a program on the destination, a scanner on the new copy),
// keeps that copy whole. The retry renames it and writes nothing again: a
// scanner would hold each new copy anew. So does the keep of a second name
// where the link is refused, which copies.
TEST_F(WinTest, RetryOfARefusedCopyRenamesTheCopyItKeptAlsoWhereTheLinkIsRefused) {
    struct Case {
        const char* name;
        bool keep;             // KeepCopy of NL6.EXE, a link refused; otherwise the replace of NL6.EXE
        bool holdDestination;  // as a running program holds it; otherwise a scanner holds the new copy
    };
    const Case cases[] = {
        {"destination held as a running program holds it", false, true},
        {"new copy held by a scanner", false, false},
        {"second name's copy held by a scanner", true, false},
    };
    const std::string old(200000, 'o'), fresh(300007, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), old));
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), fresh));
        const std::wstring source = Path(c.keep ? L"NL6.EXE" : L"NL6.EX_");
        const std::wstring destination = Path(c.keep ? L"NL6.EXE.previous" : L"NL6.EXE");
        const std::wstring partial = destination + win32::kPartialSuffix;
        const std::string expected = c.keep ? old : fresh;
        const auto act = [&] {
            if (c.keep) {
                platform->KeepCopy(source, destination);
            } else {
                platform->CopyFileOver(source, destination);
            }
        };
        win32::UniqueFile hold;
        if (c.holdDestination) {
            hold.reset(CreateFileW(destination.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(hold);
        }
        g_copiesWritten = 0;
        g_linkError = ERROR_NOT_SUPPORTED;
        {
            ImportPatch create("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CountingCreateFile));
            ImportPatch move("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&CopyScannedAtItsRename));
            ImportPatch link("kernel32.dll", "CreateHardLinkW", reinterpret_cast<void*>(&RefusingCreateHardLink));
            ASSERT_TRUE(create.Applied() && move.Applied() && link.Applied());
            g_createPatch = &create;
            g_movePatch = &move;
            g_scanCopies = !c.holdDestination;

            std::int32_t number = 0;
            try {
                act();
            } catch (const Failure& f) {
                number = f.Number();
            }
            EXPECT_EQ(number, 70);
            EXPECT_EQ(ReadText(Path(L"NL6.EXE")), old) << "NL6.EXE changed";
            if (c.keep) EXPECT_FALSE(Exists(destination));
            EXPECT_TRUE(ReadText(partial) == expected) << "the copy is not kept whole";

            // The hold ends; the user presses OK.
            g_scan.reset();
            g_scanCopies = false;
            hold.reset();
            act();
            g_movePatch = nullptr;
            g_createPatch = nullptr;
        }
        EXPECT_TRUE(ReadText(destination) == expected);
        EXPECT_FALSE(Exists(partial));
        EXPECT_EQ(g_copiesWritten, 1) << "the retry wrote its copy again";
        DeleteFileW(Path(L"NL6.EXE.previous").c_str());
    }
}

void SetWriteTime(const std::wstring& path, const FILETIME& time) {
    win32::UniqueFile file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       0, nullptr));
    EXPECT_TRUE(file && SetFileTime(file.get(), nullptr, nullptr, &time)) << GetLastError();
}

// A copy left beside the destination, by this run or by an earlier one that
// was cut off, is renamed into place only when it is a whole copy of the
// source as it is now: its bytes, and the source's time of last writing,
// which a copy takes only once all its bytes are on the disk.
TEST_F(WinTest, AnEarlierCopyIsUsedOnlyWhenWholeAndOfTheCurrentSource) {
    std::string fresh(300007, '\0');
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>(i * 13 % 251 + 1);
    struct Case {
        const char* name;
        std::string content;
        bool stamped;  // with the source's time of last writing
        bool used;
    };
    const Case cases[] = {
        {"whole, kept by a refused replace", fresh, true, true},
        {"a copy of an older source", std::string(fresh.size(), 'o'), true, false},
        {"cut off while it was written", fresh.substr(0, 100000) + std::string(fresh.size() - 100000, '\0'), false,
         false},
        {"every byte written, cut off before its end", fresh, false, false},
        {"longer than the source", fresh + "more", true, false},
    };
    SYSTEMTIME when{2021, 3, 4, 4, 5, 6, 7, 0};
    FILETIME sourceTime{};
    ASSERT_TRUE(SystemTimeToFileTime(&when, &sourceTime));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), fresh));
        SetWriteTime(Path(L"NL6.EX_"), sourceTime);
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), "old"));
        const std::wstring partial = Path(L"NL6.EXE") + win32::kPartialSuffix;
        ASSERT_TRUE(WriteText(partial, c.content));
        if (c.stamped) SetWriteTime(partial, sourceTime);
        g_copiesWritten = 0;
        {
            ImportPatch create("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CountingCreateFile));
            ASSERT_TRUE(create.Applied());
            g_createPatch = &create;
            platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE"));
            g_createPatch = nullptr;
        }
        EXPECT_TRUE(ReadText(Path(L"NL6.EXE")) == fresh) << "NL6.EXE is not the source";
        EXPECT_FALSE(Exists(partial));
        EXPECT_EQ(g_copiesWritten, c.used ? 0 : 1);
    }
}

// Windows' delete-pending names, which Wine does not show (there the name of
// a deleted file that a program still holds answers as before): before
// Windows 10 1903, on FAT and exFAT and on network shares, such a file keeps
// its name until the program lets go, and every open of the name, a look at
// its attributes included, is refused with access denied. Names in `pending`
// are refused so; a delete of one in `heldSharingRemoval` (by a scanner that
// shares the file's removal) leaves it pending.
class DeletePending {
public:
    DeletePending() { self_ = this; }
    ~DeletePending() { self_ = nullptr; }
    DeletePending(const DeletePending&) = delete;
    DeletePending& operator=(const DeletePending&) = delete;
    bool Applied() const {
        return attributes_.Applied() && create_.Applied() && delete_.Applied() && move_.Applied() &&
               setAttributes_.Applied();
    }

    std::vector<std::wstring> pending;
    std::vector<std::wstring> heldSharingRemoval;

private:
    static bool Refused(LPCWSTR name, const std::vector<std::wstring>& names) {
        for (const std::wstring& n : names) {
            if (lstrcmpiW(n.c_str(), name) != 0) continue;
            SetLastError(ERROR_ACCESS_DENIED);
            return true;
        }
        return false;
    }
    static bool Refused(LPCWSTR name) { return Refused(name, self_->pending); }
    static DWORD WINAPI Attributes(LPCWSTR name) {
        return Refused(name) ? INVALID_FILE_ATTRIBUTES : self_->attributes_.Original<decltype(&GetFileAttributesW)>()(name);
    }
    static HANDLE WINAPI Create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE model) {
        if (Refused(name)) return INVALID_HANDLE_VALUE;
        return self_->create_.Original<decltype(&CreateFileW)>()(name, access, share, security, disposition, flags,
                                                                  model);
    }
    static BOOL WINAPI Delete(LPCWSTR name) {
        if (Refused(name)) return FALSE;
        if (Refused(name, self_->heldSharingRemoval)) {
            self_->pending.emplace_back(name);
            return TRUE;
        }
        return self_->delete_.Original<decltype(&DeleteFileW)>()(name);
    }
    static BOOL WINAPI Move(LPCWSTR from, LPCWSTR to, DWORD flags) {
        if (Refused(from) || Refused(to)) return FALSE;
        return self_->move_.Original<decltype(&MoveFileExW)>()(from, to, flags);
    }
    static BOOL WINAPI SetAttributes(LPCWSTR name, DWORD attributes) {
        return !Refused(name) && self_->setAttributes_.Original<decltype(&SetFileAttributesW)>()(name, attributes);
    }

    static inline DeletePending* self_ = nullptr;
    ImportPatch attributes_{"kernel32.dll", "GetFileAttributesW", reinterpret_cast<void*>(&Attributes)};
    ImportPatch create_{"kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&Create)};
    ImportPatch delete_{"kernel32.dll", "DeleteFileW", reinterpret_cast<void*>(&Delete)};
    ImportPatch move_{"kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&Move)};
    ImportPatch setAttributes_{"kernel32.dll", "SetFileAttributesW", reinterpret_cast<void*>(&SetAttributes)};
};

// Such a name reads as in use, as permission denied that waiting cures:
// never as missing, in the existence tests as in every file service.
TEST_F(WinTest, FileWhoseDeleteIsPendingReadsAsInUse) {
    struct Case {
        const char* name;
        const wchar_t* pending;
        std::function<void()> use;
    };
    const Case cases[] = {
        {"file test", L"NL6.EXE", [this] { (void)platform->FileExists(Path(L"NL6.EXE")); }},
        {"folder test", L"ArdekoSys",
         [this] { (void)platform->FolderExists(Path(L"ArdekoSys")); }},
        {"copy from it", L"NL6.EX_",
         [this] { platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE")); }},
        {"copy onto it", L"NL6.EXE",
         [this] { platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE")); }},
        {"copy whose temporary file it is", L"NL6.EXE.partial",
         [this] { platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE")); }},
        {"second name of it", L"NL6.EXE",
         [this] { platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous")); }},
        {"second name made with it", L"NL6.EXE.previous",
         [this] { platform->KeepCopy(Path(L"NL6.EXE"), Path(L"NL6.EXE.previous")); }},
        {"comparison", L"NL6.EXE",
         [this] { (void)platform->SameContent(Path(L"NL6.EX_"), Path(L"NL6.EXE")); }},
        {"rename onto it", L"NL6.EXE",
         [this] { platform->MoveFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE")); }},
        {"removal", L"NL6.EXE", [this] { platform->RemoveFile(Path(L"NL6.EXE")); }},
        {"clearing its read-only mark", L"NL6.EX_",
         [this] { platform->ClearReadOnly(Path(L"NL6.EX_")); }},
    };
    DeletePending deletePending;
    ASSERT_TRUE(deletePending.Applied());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deletePending.pending.clear();
        for (const wchar_t* name : {L"NL6.EXE.previous", L"NL6.EXE.partial", L"ArdekoSys"}) DeleteFileW(Path(name).c_str());
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), "new"));
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), "old"));
        // The file is still there, under its name, until its holder lets go.
        ASSERT_TRUE(WriteText(Path(c.pending), "held"));
        deletePending.pending = {Path(c.pending)};

        std::int32_t number = 0;
        std::wstring description;
        try {
            c.use();
        } catch (const Failure& f) {
            number = f.Number();
            description = f.Description();
        }
        EXPECT_EQ(number, 70);
        EXPECT_EQ(description, L"Permission denied");
        deletePending.pending.clear();
        EXPECT_EQ(ReadText(Path(L"NL6.EXE")), c.pending == std::wstring(L"NL6.EXE") ? "held" : "old");
    }
}

// A scanner that shares its removal holds the staged component while the
// installer deletes it, and keeps its name there, delete pending, meanwhile:
// the component registers and nothing else is told.
TEST_F(WinTest, RegistrationRunsWithoutAFalseAlarmWhileTheDeletedStagedCopyIsStillHeld) {
    struct Case {
        const char* name;
        const wchar_t* fixture;
        bool installed;
        bool result;
        std::vector<std::wstring> messages;
    };
    const std::wstring installed = Path(L"ArdekoSys\\Corvane.dll");
    const Case cases[] = {
        {"first installation", L"fixture_ok.dll", false, true, {}},
        {"first installation whose registration fails", L"fixture_fails_class.dll", false, false,
         {L"Could Not register " + installed + L" Error: 0x80040201"}},
        {"update", L"fixture_ok.dll", true, true, {}},
    };
    UpdaterIn(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RemoveTree(Path(L"ArdekoSys"));
        if (c.installed) {
            ASSERT_TRUE(CreateDirectoryW(Path(L"ArdekoSys").c_str(), nullptr));
            CopyFixture(L"fixture_ok.dll", L"ArdekoSys\\Corvane.dll");
        }
        CopyFixture(c.fixture, L"Corvane.dll");
        platform->messages.clear();
        bool result = false;
        std::vector<std::wstring> pending;
        {
            DeletePending deletePending;
            ASSERT_TRUE(deletePending.Applied());
            deletePending.heldSharingRemoval = {Path(L"Corvane.dll")};
            ComponentInstaller installer(*platform);
            result = installer.RegisterOCX_Dll(L"Corvane.dll");
            pending = deletePending.pending;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(platform->messages, c.messages);
        EXPECT_THAT(Log(L"ArdekoSys"), ::testing::Contains(HasSubstr("Corvane.dll DllRegisterServer")));
        EXPECT_THAT(pending, ::testing::ElementsAre(Path(L"Corvane.dll"))) << "the delete did not meet the scanner";
        // The scanner lets go.
        EXPECT_TRUE(DeleteFileW(Path(L"Corvane.dll").c_str()));
    }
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

}  // namespace
}  // namespace nl
