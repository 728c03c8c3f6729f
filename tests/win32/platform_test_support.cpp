#include "tests/win32/platform_test_support.h"

#include <cstring>
#include <system_error>

namespace nl::test {

ImportPatch::ImportPatch(const char* dll, const char* function, void* replacement) {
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

ImportPatch::~ImportPatch() {
    if (!slots_.empty()) Write(original_);
}

void ImportPatch::Write(void* value) {
    for (void** slot : slots_) {
        DWORD old = 0;
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
        *slot = value;
        VirtualProtect(slot, sizeof *slot, old, &old);
    }
}

std::wstring CurrentDllDirectory() {
    wchar_t directory[2 * MAX_PATH] = L"";
    GetDllDirectoryW(ARRAYSIZE(directory), directory);
    return directory;
}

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

void WinTest::SetUp() {
    temp = std::make_unique<TempFolder>(FolderSuffix());
    folder = temp->Path();
    ASSERT_TRUE(Exists(folder)) << robot::Utf8(folder);
    platform = std::make_unique<TestPlatform>(folder);
}

std::wstring WinTest::UpdaterIn(const std::wstring& programFolder) {
    CreateDirectoryW(programFolder.c_str(), nullptr);
    const std::wstring updater = programFolder + L"\\NL6Update.exe";
    EXPECT_TRUE(::CopyFileW((bin + L"\\NL6Update.exe").c_str(), updater.c_str(), FALSE)) << GetLastError();
    platform->SetRegistrationProgram(updater);
    const std::wstring shared = programFolder + L"\\ArdekoSys";
    CreateDirectoryW(shared.c_str(), nullptr);
    return shared;
}

void WinTest::CopyFixture(const wchar_t* fixture, const std::wstring& as) {
    ASSERT_TRUE(::CopyFileW((bin + L"\\" + fixture).c_str(), Path(as).c_str(), FALSE))
        << robot::Utf8(fixture) << " error " << GetLastError();
}

TaskId WinTest::StartMainExecutable(const wchar_t* standinArgs) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    if (HasFatalFailure()) return 0;
    const StandInArgs args(standinArgs);
    if (!args.Set()) {
        ADD_FAILURE() << "NL_STANDIN_ARGS not set";
        return 0;
    }
    return platform->StartProgram(Path(L"NL6.EXE"));
}

}  // namespace nl::test
