#include "components/component_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/native/fake_platform.h"

namespace nl {
namespace {

using test::FakePlatform;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Box = FakePlatform::Box;

// Calls that change something on disk, start a registration child or run an entry.
std::vector<std::wstring> Effects(const FakePlatform& fake) {
    std::vector<std::wstring> out;
    for (const auto& c : fake.calls)
        if (c.rfind(L"load", 0) != 0 && c.rfind(L"message", 0) != 0 && c.rfind(L"wait", 0) != 0) out.push_back(c);
    return out;
}

class InstallerTest : public ::testing::Test {
protected:
    InstallerTest() {
        fake.libraries["lib-old"] = {};
        fake.libraries["lib-new"] = {};
    }
    FakePlatform fake;
    ComponentInstaller installer{fake};
};

TEST_F(InstallerTest, FirstInstallationMakesFolderMovesAndRegisters) {
    fake.AddFile(L"Corvane.dll", "lib-new");

    EXPECT_TRUE(installer.RegisterOCX_Dll(L"Corvane.dll"));

    EXPECT_THAT(Effects(fake), ElementsAre(L"mkdir ArdekoSys", L"copy Corvane.dll -> ArdekoSys\\Corvane.dll",
                                           L"delete Corvane.dll", L"child register ArdekoSys\\Corvane.dll",
                                           L"run DllRegisterServer ArdekoSys\\Corvane.dll"));
    EXPECT_EQ(fake.Content(L"ArdekoSys\\Corvane.dll"), "lib-new");
    EXPECT_FALSE(fake.HasFile(L"Corvane.dll"));
    EXPECT_THAT(fake.boxes, IsEmpty());
    EXPECT_THAT(fake.loaded, IsEmpty()) << "library not released";
}

TEST_F(InstallerTest, UpdateReplacesInstalledCopyThenRegistersThenRemovesStaged) {
    fake.AddFolder(L"ArdekoSys");
    fake.AddFile(L"ArdekoSys\\Lindrow.dll", "lib-old");
    fake.AddFile(L"Lindrow.dll", "lib-new");

    EXPECT_TRUE(installer.RegisterOCX_Dll(L"Lindrow.dll"));

    // No delete of the installed copy before the copy: the copy replaces it.
    EXPECT_THAT(Effects(fake), ElementsAre(L"copy Lindrow.dll -> ArdekoSys\\Lindrow.dll",
                                           L"child register ArdekoSys\\Lindrow.dll",
                                           L"run DllRegisterServer ArdekoSys\\Lindrow.dll", L"delete Lindrow.dll"));
    EXPECT_EQ(fake.Content(L"ArdekoSys\\Lindrow.dll"), "lib-new");
    EXPECT_FALSE(fake.HasFile(L"Lindrow.dll"));
}

TEST_F(InstallerTest, FailedRegistrationStillRemovesStagedCopyAndKeepsInstalledOne) {
    fake.AddFolder(L"ArdekoSys");
    fake.AddFile(L"ArdekoSys\\Corvane.dll", "lib-old");
    fake.AddFile(L"Corvane.dll", "garbage");

    EXPECT_FALSE(installer.RegisterOCX_Dll(L"Corvane.dll"));

    EXPECT_THAT(fake.boxes, ElementsAre(Box{L"<program>", L"Failure loading control DLL"}));
    EXPECT_FALSE(fake.HasFile(L"Corvane.dll"));
    EXPECT_EQ(fake.Content(L"ArdekoSys\\Corvane.dll"), "garbage");
}

// A registration that returns a failure status or crashes is told by the
// self-registration call alone; the installer then removes the staged copy
// and keeps the installed one, as after any failed registration.
TEST_F(InstallerTest, FailedOrCrashedRegistrationIsToldOnceAndTheStagedCopyStillGoes) {
    struct Case {
        const char* name;
        EntryEnd end;
        std::wstring message;
    };
    const Case cases[] = {
        {"failure status", {EntryEnd::Kind::Returned, 0x80040201u},
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: 0x80040201"},
        {"access violation", {EntryEnd::Kind::Crashed, 0xC0000005u},
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: Exception 0xC0000005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool update : {false, true}) {
            SCOPED_TRACE(update ? "over an installed copy" : "first installation");
            FakePlatform f;
            f.libraries["lib-old"] = {};
            f.libraries["lib-bad"].end = c.end;
            if (update) {
                f.AddFolder(L"ArdekoSys");
                f.AddFile(L"ArdekoSys\\Corvane.dll", "lib-old");
            }
            f.AddFile(L"Corvane.dll", "lib-bad");
            ComponentInstaller inst(f);

            EXPECT_FALSE(inst.RegisterOCX_Dll(L"Corvane.dll"));

            EXPECT_THAT(f.boxes, ElementsAre(Box{L"<program>", c.message}));
            EXPECT_FALSE(f.HasFile(L"Corvane.dll"));
            EXPECT_EQ(f.Content(L"ArdekoSys\\Corvane.dll"), "lib-bad");
        }
    }
}

// Staged copies unpacked read-only are the update's own and still go; a
// read-only installed copy was protected by its owner and stays.
TEST_F(InstallerTest, ReadOnlyStagedCopyIsRemovedButAReadOnlyInstalledOneIsLeft) {
    struct Case {
        const char* name;
        bool installed;
        bool installedReadOnly;
        bool result;
        std::vector<std::wstring> effects;
        std::vector<Box> boxes;
        const char* installedAfter;
        bool stagedKept;
    };
    const Case cases[] = {
        {"first installation", false, false, true,
         {L"mkdir ArdekoSys", L"copy Corvane.dll -> ArdekoSys\\Corvane.dll", L"clear-read-only Corvane.dll",
          L"delete Corvane.dll", L"child register ArdekoSys\\Corvane.dll",
          L"run DllRegisterServer ArdekoSys\\Corvane.dll"},
         {}, "lib-new", false},
        {"update", true, false, true,
         {L"copy Corvane.dll -> ArdekoSys\\Corvane.dll", L"child register ArdekoSys\\Corvane.dll",
          L"run DllRegisterServer ArdekoSys\\Corvane.dll", L"clear-read-only Corvane.dll", L"delete Corvane.dll"},
         {}, "lib-new", false},
        {"read-only installed copy", true, true, false,
         {L"copy Corvane.dll -> ArdekoSys\\Corvane.dll"},
         {Box{L"<program>", L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: Path/File access error"}},
         "lib-old", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform f;
        f.libraries["lib-old"] = {};
        f.libraries["lib-new"] = {};
        if (c.installed) {
            f.AddFolder(L"ArdekoSys");
            f.AddFile(L"ArdekoSys\\Corvane.dll", "lib-old");
            f.files[f.Path(L"ArdekoSys\\Corvane.dll")].readOnly = c.installedReadOnly;
        }
        f.AddFile(L"Corvane.dll", "lib-new");
        f.files[f.Path(L"Corvane.dll")].readOnly = true;
        ComponentInstaller inst(f);

        EXPECT_EQ(inst.RegisterOCX_Dll(L"Corvane.dll"), c.result);

        EXPECT_THAT(Effects(f), ElementsAreArray(c.effects));
        EXPECT_THAT(f.boxes, ElementsAreArray(c.boxes));
        EXPECT_EQ(f.Content(L"ArdekoSys\\Corvane.dll"), c.installedAfter);
        EXPECT_EQ(f.files[f.Path(L"ArdekoSys\\Corvane.dll")].readOnly, c.installedReadOnly);
        EXPECT_EQ(f.HasFile(L"Corvane.dll"), c.stagedKept);
        if (c.stagedKept) {
            EXPECT_TRUE(f.files[f.Path(L"Corvane.dll")].readOnly) << "left as it was found";
        }
    }
}

// A scanner that shares the removal of the staged copy holds it while it is
// deleted: where Windows keeps the name of such a file (before Windows 10
// 1903, FAT and exFAT, network shares), every look at the name is refused
// until the scanner lets go. The installer does not look at a name it has
// just deleted: the registration's own outcome is all the user is told.
TEST_F(InstallerTest, StagedCopyWhoseDeleteIsPendingIsNotLookedAtAgain) {
    struct Case {
        const char* name;
        bool installed;
        const char* library;
        bool result;
        std::vector<Box> boxes;
    };
    const Case cases[] = {
        {"first installation", false, "lib-new", true, {}},
        {"first installation whose registration fails", false, "lib-bad", false,
         {Box{L"<program>", L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: 0x80040201"}}},
        // Deleted last: nothing looks at it afterwards.
        {"update", true, "lib-new", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform f;
        f.libraries["lib-old"] = {};
        f.libraries["lib-new"] = {};
        f.libraries["lib-bad"].end = {EntryEnd::Kind::Returned, 0x80040201u};
        if (c.installed) {
            f.AddFolder(L"ArdekoSys");
            f.AddFile(L"ArdekoSys\\Corvane.dll", "lib-old");
        }
        f.AddFile(L"Corvane.dll", c.library);
        f.files[f.Path(L"Corvane.dll")].scanned = true;
        ComponentInstaller inst(f);

        EXPECT_EQ(inst.RegisterOCX_Dll(L"Corvane.dll"), c.result);

        EXPECT_THAT(f.boxes, ElementsAreArray(c.boxes));
        EXPECT_THAT(f.CallsStartingWith(L"run"), ElementsAre(L"run DllRegisterServer ArdekoSys\\Corvane.dll"));
        EXPECT_EQ(f.Content(L"ArdekoSys\\Corvane.dll"), c.library);
        ASSERT_TRUE(f.HasFile(L"Corvane.dll") && f.files[f.Path(L"Corvane.dll")].deletePending)
            << "the delete did not meet the scanner: this case tests nothing";
        f.ScannersLetGo();
        EXPECT_FALSE(f.HasFile(L"Corvane.dll"));
    }
}

TEST_F(InstallerTest, WithoutStagedCopyOnlyReportsWhetherInstalled) {
    struct Case {
        const char* name;
        bool installed;
        bool hiddenStaged;  // a hidden staged file does not count
        bool result;
    };
    for (const Case c : {Case{"installed", true, false, true}, Case{"neither", false, false, false},
                         Case{"hidden staged only", false, true, false}}) {
        SCOPED_TRACE(c.name);
        FakePlatform f;
        f.libraries["lib-old"] = {};
        if (c.installed) {
            f.AddFolder(L"ArdekoSys");
            f.AddFile(L"ArdekoSys\\Corvane.dll", "lib-old");
        }
        if (c.hiddenStaged) f.AddFile(L"Corvane.dll", "lib-old", /*hidden=*/true);
        ComponentInstaller inst(f);

        EXPECT_EQ(inst.RegisterOCX_Dll(L"Corvane.dll"), c.result);

        EXPECT_TRUE(f.CallsStartingWith(L"copy").empty());
        EXPECT_TRUE(f.CallsStartingWith(L"run").empty());
        EXPECT_TRUE(f.CallsStartingWith(L"delete").empty());
        EXPECT_THAT(f.boxes, IsEmpty());
        EXPECT_TRUE(f.HasFolder(L"ArdekoSys")) << "the folder is made all the same";
    }
}

TEST_F(InstallerTest, FileFailuresStopAtOnceWithTheirDescription) {
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> arrange;
        std::wstring message;
        bool stagedKept;
        const char* installedAfter;  // nullptr: no installed copy
    };
    const Case cases[] = {
        {"plain file named ArdekoSys passes the folder test, copy fails",
         [](FakePlatform& f) { f.AddFile(L"ArdekoSys", "x"); },
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: Path not found", true, nullptr},
        {"making the folder fails before the paths are built",
         [](FakePlatform& f) { f.AddFile(L"ArdekoSys", "x", /*hidden=*/true); },
         L"Could Not register  Error: File already exists", true, nullptr},
        {"locked installed copy keeps the working one",
         [](FakePlatform& f) {
             f.AddFolder(L"ArdekoSys");
             f.AddFile(L"ArdekoSys\\Corvane.dll", "lib-old");
             f.files[f.Path(L"ArdekoSys\\Corvane.dll")].lockedCopies = -1;
         },
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: Permission denied", true, "lib-old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform f;
        f.libraries["lib-old"] = {};
        f.libraries["lib-new"] = {};
        f.AddFile(L"Corvane.dll", "lib-new");
        c.arrange(f);
        ComponentInstaller inst(f);

        EXPECT_FALSE(inst.RegisterOCX_Dll(L"Corvane.dll"));

        EXPECT_THAT(f.boxes, ElementsAre(Box{L"<program>", c.message}));
        EXPECT_EQ(f.HasFile(L"Corvane.dll"), c.stagedKept);
        if (c.installedAfter) {
            EXPECT_EQ(f.Content(L"ArdekoSys\\Corvane.dll"), c.installedAfter);
        } else {
            EXPECT_FALSE(f.HasFile(L"ArdekoSys\\Corvane.dll"));
        }
        EXPECT_TRUE(f.CallsStartingWith(L"run").empty());
    }
}

TEST(SelfRegistration, ChoosesEntryReportsFailuresAndReleasesLibraryAsDocumented) {
    struct Case {
        const char* name;
        FakePlatform::Library library;
        std::wstring command;
        bool result;
        const wchar_t* message;   // nullptr: none
        const wchar_t* ran;       // entry run, nullptr: none
        bool leftLoaded;
    };
    FakePlatform::Library noEntries;
    noEntries.entries.clear();
    FakePlatform::Library threadFails;
    threadFails.threadFails = true;
    FakePlatform::Library hangs;
    hangs.waitResult = kWaitTimedOut;
    FakePlatform::Library waitFails;
    waitFails.waitResult = kWaitFailed;
    const auto ending = [](EntryEnd::Kind kind, std::uint32_t code) {
        FakePlatform::Library library;
        library.end = {kind, code};
        return library;
    };
    const FakePlatform::Library unspecified = ending(EntryEnd::Kind::Returned, 0x80004005u);
    const FakePlatform::Library noWords = ending(EntryEnd::Kind::Returned, 0x80040201u);  // SELFREG_E_CLASS
    const FakePlatform::Library falseStatus = ending(EntryEnd::Kind::Returned, 1);     // S_FALSE
    const FakePlatform::Library crashes = ending(EntryEnd::Kind::Crashed, 0xC0000005u);
    const FakePlatform::Library unreadable = ending(EntryEnd::Kind::Unknown, 0);

    const wchar_t* kEntryMsg = L"Process failed in obtaining entry point or creating thread.";
    const wchar_t* kWaitMsg = L"Process failed in signaled state or time-out.";
    const Case cases[] = {
        {"register", {}, L"", true, nullptr, L"run DllRegisterServer ArdekoSys\\C.dll", false},
        {"unregister u", {}, L"u", true, nullptr, L"run DllUnregisterServer ArdekoSys\\C.dll", false},
        {"unregister U", {}, L"U", true, nullptr, L"run DllUnregisterServer ArdekoSys\\C.dll", false},
        {"unknown command", {}, L"x", false, L"Unknown command handle", nullptr, true},
        {"only a lone U or u unregisters", {}, L"uu", false, L"Unknown command handle", nullptr, true},
        {"no entry", noEntries, L"", false, kEntryMsg, nullptr, false},
        {"thread not created", threadFails, L"", false, kEntryMsg, nullptr, false},
        {"time-out keeps library loaded", hangs, L"", false, kWaitMsg, L"run DllRegisterServer ArdekoSys\\C.dll", true},
        {"wait failed", waitFails, L"", false, kWaitMsg, L"run DllRegisterServer ArdekoSys\\C.dll", true},
        {"failure status in the system's words", unspecified, L"", false,
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\C.dll Error: Unspecified error",
         L"run DllRegisterServer ArdekoSys\\C.dll", false},
        {"failure status without words, in hex", noWords, L"", false,
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\C.dll Error: 0x80040201",
         L"run DllRegisterServer ArdekoSys\\C.dll", false},
        {"failure status of the unregister entry", unspecified, L"u", false,
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\C.dll Error: Unspecified error",
         L"run DllUnregisterServer ArdekoSys\\C.dll", false},
        {"S_FALSE is a success", falseStatus, L"", true, nullptr, L"run DllRegisterServer ArdekoSys\\C.dll", false},
        {"crash keeps library loaded", crashes, L"", false,
         L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\C.dll Error: Exception 0xC0000005",
         L"run DllRegisterServer ArdekoSys\\C.dll", true},
        {"an end that cannot be read is no success", unreadable, L"", false, kWaitMsg,
         L"run DllRegisterServer ArdekoSys\\C.dll", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform f;
        f.libraries["lib"] = c.library;
        f.AddFolder(L"ArdekoSys");
        f.AddFile(L"ArdekoSys\\C.dll", "lib");
        ComponentInstaller inst(f);

        EXPECT_EQ(inst.gRegisterOcxDll(f.Path(L"ArdekoSys\\C.dll"), c.command), c.result);

        if (c.message) {
            EXPECT_THAT(f.boxes, ElementsAre(Box{L"<program>", c.message}));
        } else {
            EXPECT_THAT(f.boxes, IsEmpty());
        }
        const auto runs = f.CallsStartingWith(L"run");
        if (c.ran) {
            EXPECT_THAT(runs, ElementsAre(c.ran));
        } else {
            EXPECT_THAT(runs, IsEmpty());
        }
        // The child's process ends with the library loaded or not; the
        // updater's own never loads it, and the child is gone on return.
        EXPECT_EQ(f.childLoaded.size(), c.leftLoaded ? 1u : 0u);
        EXPECT_THAT(f.loaded, IsEmpty());
        EXPECT_EQ(f.childrenRunning, 0);
    }
}

// The child is a process of its own: whatever it does or fails to do, the
// updater tells it with one of the registration's texts and the child is
// gone when the call returns. The limits: the child's start has its own, and
// the ten seconds count from its report that it is ready to load.
TEST(SelfRegistration, ChildFaultsAreToldWithTheRegistrationTexts) {
    const wchar_t* kEntryMsg = L"Process failed in obtaining entry point or creating thread.";
    const wchar_t* kWaitMsg = L"Process failed in signaled state or time-out.";
    const std::wstring kCrash = L"Could Not register C:\\Apps\\Nova\\ArdekoSys\\C.dll Error: Exception ";
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> arrange;
        std::wstring message;
        bool ended;            // the updater had to end the child
        std::uint64_t elapsed;  // on the fake's clock when the call returns
    };
    const std::uint64_t ready = 1500;  // the child's start
    const auto library = [](auto change) {
        return [change](FakePlatform& f) { change(f.libraries["lib"]); };
    };
    const Case cases[] = {
        {"start refused", [](FakePlatform& f) { f.child.startRefused = true; }, kEntryMsg, false, 0},
        {"start past its limit",
         [](FakePlatform& f) { f.child.startMs = ComponentInstaller::kChildStartLimitMs + 1; }, kEntryMsg, true,
         ComponentInstaller::kChildStartLimitMs},
        {"start just within its limit",
         [](FakePlatform& f) { f.child.startMs = ComponentInstaller::kChildStartLimitMs; }, L"", false,
         ComponentInstaller::kChildStartLimitMs},
        {"the wait fails", [](FakePlatform& f) { f.failNext[L"wait child"] = {0}; }, kWaitMsg, true, 0},
        {"a report that is none", [](FakePlatform& f) { f.child.malformed = true; }, kWaitMsg, true, ready},
        {"ends with code 0 before its report", [](FakePlatform& f) { f.child.endsAfterReady = 0u; },
         kCrash + L"0x00000000", false, ready},
        {"ends with a code before its report", [](FakePlatform& f) { f.child.endsAfterReady = 0xC0000005u; },
         kCrash + L"0xC0000005", false, ready},
        {"a load that never returns", library([](auto& l) { l.loadHangs = true; }), kWaitMsg, true,
         ready + ComponentInstaller::kRegistrationTimeoutMs},
        {"an entry that hangs", library([](auto& l) { l.waitResult = kWaitTimedOut; }), kWaitMsg, true,
         ready + ComponentInstaller::kRegistrationTimeoutMs},
        {"abort() in the entry", library([](auto& l) { l.endsProcess = 3u; }), kCrash + L"0x00000003", false,
         ready},
        {"a fail-fast in the entry", library([](auto& l) { l.endsProcess = 0xC0000602u; }), kCrash + L"0xC0000602",
         false, ready},
        {"an exit with code 0 in the entry", library([](auto& l) { l.endsProcess = 0u; }), kCrash + L"0x00000000",
         false, ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform f;
        f.libraries["lib"] = {};
        f.AddFolder(L"ArdekoSys");
        f.AddFile(L"ArdekoSys\\C.dll", "lib");
        f.child.startMs = ready;
        c.arrange(f);
        ComponentInstaller inst(f);

        EXPECT_EQ(inst.gRegisterOcxDll(f.Path(L"ArdekoSys\\C.dll"), L""), c.message.empty());

        if (c.message.empty()) {
            EXPECT_THAT(f.boxes, IsEmpty());
        } else {
            EXPECT_THAT(f.boxes, ElementsAre(Box{L"<program>", c.message}));
        }
        EXPECT_EQ(f.CallsStartingWith(L"end child").size(), c.ended ? 1u : 0u);
        EXPECT_EQ(f.childrenRunning, 0);
        EXPECT_THAT(f.loaded, IsEmpty());
        EXPECT_EQ(f.clock, c.elapsed);
    }
}

// The waits: first the child's start, then the ten seconds from its report
// that it is ready.
TEST(SelfRegistration, WaitsForTheStartThenForTheTimeLeftOfTheLimit) {
    FakePlatform f;
    f.libraries["lib"] = {};
    f.AddFolder(L"ArdekoSys");
    f.AddFile(L"ArdekoSys\\C.dll", "lib");
    f.child.startMs = 1500;
    ComponentInstaller inst(f);

    EXPECT_TRUE(inst.gRegisterOcxDll(f.Path(L"ArdekoSys\\C.dll"), L""));

    EXPECT_THAT(f.CallsStartingWith(L"wait child"),
                ElementsAre(L"wait child 120000", L"wait child 10000", L"wait child 10000"));
}

TEST(SelfRegistration, UnloadablePathShowsLoadFailure) {
    FakePlatform f;
    f.AddFile(L"notalib.dll", "text");
    ComponentInstaller inst(f);
    for (const wchar_t* name : {L"missing.dll", L"notalib.dll"}) {
        f.boxes.clear();
        EXPECT_FALSE(inst.gRegisterOcxDll(f.Path(name), L""));
        EXPECT_THAT(f.boxes, ElementsAre(Box{L"<program>", L"Failure loading control DLL"}));
    }
}

}  // namespace
}  // namespace nl
