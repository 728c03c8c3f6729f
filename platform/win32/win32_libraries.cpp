// Libraries and registration: loading a component, finding its entry and
// running it on a thread of its own.
#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

namespace {

// Self-registration entries take no argument; a thread routine takes one and
// is stdcall, so calling the entry directly as the routine would leave the
// stack four bytes off. This routine calls it properly.
DWORD WINAPI RunEntry(LPVOID parameter) {
    using Entry = HRESULT(WINAPI*)();
    return static_cast<DWORD>(reinterpret_cast<Entry>(parameter)());
}

class Win32EntryThread final : public EntryThread {
public:
    Win32EntryThread(UniqueHandle thread, HWND dialog) : thread_(std::move(thread)), dialog_(dialog) {}

    std::uint32_t Wait(std::uint32_t timeout_ms) override {
        return WaitPumping(thread_.get(), timeout_ms, dialog_);
    }

private:
    UniqueHandle thread_;
    HWND dialog_;
};

}  // namespace

LibraryId Win32Platform::LoadLibraryByPath(const std::wstring& path) {
    // The library's own folder is searched for its dependencies, then the
    // system folder; never the updater's folder or the current one.
    return reinterpret_cast<LibraryId>(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}

EntryId Win32Platform::GetEntry(LibraryId library, const char* name) {
    return reinterpret_cast<EntryId>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

std::unique_ptr<EntryThread> Win32Platform::StartEntryThread(EntryId entry) {
    DWORD threadId = 0;
    UniqueHandle thread(CreateThread(nullptr, 0, RunEntry, reinterpret_cast<LPVOID>(entry), 0, &threadId));
    if (!thread) return nullptr;
    return std::make_unique<Win32EntryThread>(std::move(thread), owner_);
}

void Win32Platform::FreeLibrary(LibraryId library) { ::FreeLibrary(reinterpret_cast<HMODULE>(library)); }

}  // namespace nl::win32
