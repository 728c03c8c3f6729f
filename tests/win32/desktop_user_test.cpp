// The start as the desktop's user on a real Windows API (Wine), where no
// shell tells who that is: the session's user, and the start with a
// restricted copy of the updater's own token. Wine has one account and
// reports every token elevated, so these show the calls and what Wine makes
// of them; what Windows does with each rights is modelled in the fake.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/handles.h"
#include "tests/robot/robot.h"
#include "tests/win32/platform_test_support.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using test::ImportPatch;
using test::WinTest;

// What a token says of the rights that the restricted copy takes away: the
// attributes of its Administrators group (0 when it has none) and its
// integrity label's RID.
struct TokenRights {
    bool read = false;
    DWORD administrators = 0;
    DWORD integrity = 0;
};

TokenRights RightsOf(HANDLE token) {
    TokenRights rights;
    const auto info = [token](TOKEN_INFORMATION_CLASS what) {
        DWORD size = 0;
        (void)GetTokenInformation(token, what, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size == 0 || !GetTokenInformation(token, what, buffer.data(), size, &size)) buffer.clear();
        return buffer;
    };
    const std::vector<unsigned char> groups = info(TokenGroups);
    const std::vector<unsigned char> label = info(TokenIntegrityLevel);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (groups.empty() || label.empty() ||
        !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators))
        return rights;
    rights.read = true;
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i)
        if (EqualSid(list->Groups[i].Sid, administrators)) rights.administrators = list->Groups[i].Attributes;
    FreeSid(administrators);
    const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    rights.integrity = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
    return rights;
}

bool DenyOnly(DWORD attributes) {
    return (attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0 && (attributes & SE_GROUP_ENABLED) == 0;
}

// What the updater hands to the system on the way: the token that
// CreateProcessAsUserW gets, and the label it sets.
std::vector<TokenRights> g_handedOver;
std::vector<DWORD> g_labels;  // the RID of each integrity label set
ImportPatch* g_asUserPatch = nullptr;
ImportPatch* g_setInformationPatch = nullptr;

BOOL WINAPI RecordingCreateProcessAsUser(HANDLE token, LPCWSTR application, LPWSTR commandLine,
                                         LPSECURITY_ATTRIBUTES processAttributes,
                                         LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                         LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                         LPPROCESS_INFORMATION info) {
    g_handedOver.push_back(RightsOf(token));
    return g_asUserPatch->Original<decltype(&CreateProcessAsUserW)>()(token, application, commandLine,
                                                                      processAttributes, threadAttributes,
                                                                      inheritHandles, flags, environment, folder,
                                                                      startup, info);
}

BOOL WINAPI RecordingSetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID information,
                                         DWORD length) {
    if (what == TokenIntegrityLevel) {
        const PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(information)->Label.Sid;
        g_labels.push_back(*GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1));
    }
    return g_setInformationPatch->Original<decltype(&SetTokenInformation)>()(token, what, information, length);
}

// Under Wine's one account the session's user is the updater's: were it
// not, every update there would start nothing.
TEST_F(WinTest, SessionUserIsTheUpdatersUnderWinesOneAccount) {
    EXPECT_TRUE(platform->SessionUserIsUpdaters());
}

// The restricted start runs the program, with a token whose Administrators
// group only denies, at a medium label. Wine applies the token's groups to
// the started process; it keeps no label and turns off no privilege (both
// stay as the updater's), so those are seen only as what is handed over.
TEST_F(WinTest, RestrictedStartRunsTheProgramWithoutTheAdministratorsRights) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    HANDLE raw = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
    const win32::UniqueHandle own(raw);
    const TokenRights updaters = RightsOf(own.get());
    ASSERT_TRUE(updaters.read);
    ASSERT_NE(updaters.administrators & SE_GROUP_ENABLED, 0u)
        << "Wine's token no longer holds Administrators enabled: this shows nothing";

    g_handedOver.clear();
    g_labels.clear();
    TaskId task = 0;
    {
        ImportPatch asUser("kernel32.dll", "CreateProcessAsUserW",
                           reinterpret_cast<void*>(&RecordingCreateProcessAsUser));
        ImportPatch setInformation("advapi32.dll", "SetTokenInformation",
                                   reinterpret_cast<void*>(&RecordingSetTokenInformation));
        ASSERT_TRUE(asUser.Applied());
        ASSERT_TRUE(setInformation.Applied());
        g_asUserPatch = &asUser;
        g_setInformationPatch = &setInformation;
        task = platform->StartProgramRestricted(Path(L"NL6.EXE"));
        g_asUserPatch = nullptr;
        g_setInformationPatch = nullptr;
    }
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));
    win32::ScopeExit end([&] { started.Terminate(); });
    EXPECT_TRUE(robot::WaitForWindow(started, L"Ardeko's NOVA LANTERN ", 60000)) << "the program does not run";
    EXPECT_THAT(test::ReadLines(Path(L"standin.log")),
                ::testing::Contains(::testing::HasSubstr("exe=" + robot::Utf8(Path(L"NL6.EXE")))));

    ASSERT_EQ(g_handedOver.size(), 1u) << "not started by CreateProcessAsUserW, once";
    EXPECT_TRUE(g_handedOver[0].read);
    EXPECT_TRUE(DenyOnly(g_handedOver[0].administrators))
        << "Administrators handed over as 0x" << std::hex << g_handedOver[0].administrators;
    EXPECT_THAT(g_labels, ::testing::ElementsAre(static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID)));
    EXPECT_NE(RightsOf(own.get()).administrators & SE_GROUP_ENABLED, 0u) << "the updater's own token was changed";

    win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started.Id()));
    ASSERT_TRUE(process);
    ASSERT_TRUE(OpenProcessToken(process.get(), TOKEN_QUERY, &raw));
    const win32::UniqueHandle startedToken(raw);
    const TokenRights got = RightsOf(startedToken.get());
    EXPECT_TRUE(got.read);
    EXPECT_TRUE(DenyOnly(got.administrators)) << "the program got Administrators as 0x" << std::hex
                                              << got.administrators;
}

}  // namespace
}  // namespace nl
