// Registration in a process of its own, the child's side: a start of the
// updater that its parent handed a registration request recognises it by
// that request alone, runs the one registration, reports each stage to the
// parent and ends. It shows no window and no box: the parent tells the user.
#include <array>
#include <optional>
#include <string>

#include "components/registration.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

#ifndef WER_FAULT_REPORTING_NO_UI
#define WER_FAULT_REPORTING_NO_UI 0x20
#endif

namespace nl::win32 {

namespace {

HANDLE g_channel = nullptr;  // where the reports go, once the request is taken

class ChannelReports final : public RegistrationReports {
public:
    void Report(RegistrationStage stage, std::uint32_t code) override {
        const auto bytes = EncodeReport(stage, code);
        DWORD written = 0;
        // Nobody is left to report to: the updater has gone, or ended us.
        if (!WriteFile(g_channel, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size())
            EndProcessAtOnce(1);
    }
};

// What the component's code cannot be kept from: the system's boxes for a
// crash, a missing file or a critical error, and Windows' error reporting's
// window. A box of the component's own run-time stays: the parent's limit
// ends it.
void SwitchOffErrorBoxes() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    using SetFlags = HRESULT(WINAPI*)(DWORD);
    if (const auto werSetFlags = SystemFunction<SetFlags>(L"kernel32.dll", "WerSetFlags"))
        werSetFlags(WER_FAULT_REPORTING_NO_UI);
}

// The component's library search, for the rest of this process: its own
// folder, the program folder and the system folder; never the current
// folder or PATH. Its entry may load libraries by name, from any thread.
void WidenLibrarySearch(const std::wstring& library) {
    const std::wstring folder = library.substr(0, library.find_last_of(L'\\'));
    const detail::LoaderFunctions& loader = detail::Loader();
    if (loader.Present()) {
        loader.addDllDirectory(folder.c_str());
        if (loader.setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                            LOAD_LIBRARY_SEARCH_SYSTEM32))
            detail::g_ownLibrarySearch =
                LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;
    } else if (detail::g_emptyDllDirectory) {
        // Without the loader update: the component's folder takes the place
        // of the empty DLL directory, which keeps the current folder out.
        SetDllDirectoryW(folder.c_str());
    }
}

}  // namespace

std::optional<RegistrationRequest> TakeRegistrationRequest() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_PIPE)
        return std::nullopt;
    // The parent writes the whole request before it starts the child: a
    // peek finds it at once, and a pipe of anyone else's (a user's
    // redirection) is left as it is, with no wait on it.
    std::array<std::uint8_t, kRequestSize> bytes{};
    DWORD peeked = 0;
    DWORD available = 0;
    if (!PeekNamedPipe(input, bytes.data(), static_cast<DWORD>(bytes.size()), &peeked, &available, nullptr) ||
        peeked != kRequestSize || available != kRequestSize)
        return std::nullopt;
    std::optional<RegistrationRequest> request = DecodeRequest(bytes.data(), peeked);
    if (!request) return std::nullopt;
    const auto channel = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(request->channel));
    if (GetFileType(channel) != FILE_TYPE_PIPE) return std::nullopt;

    // Taken: neither end goes on to what the component starts.
    DWORD read = 0;
    (void)ReadFile(input, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    CloseHandle(input);
    SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
    g_channel = channel;
    return request;
}

void PrepareRegistrationChild(const RegistrationRequest& request) {
    SwitchOffErrorBoxes();
    // OLE, and what it loads on its first use (the theme library of its
    // window among them), from the system folder alone: once the search is
    // the component's, a library of that name in the program folder would
    // come first. Before the report that the load comes next, too, so that
    // the registration's limit does not pay for it.
    detail::PrepareEntryThreads();
    WidenLibrarySearch(request.path);
}

void RunRegistrationChild(const RegistrationRequest& request, std::wstring programTitle) {
    PrepareRegistrationChild(request);
    Win32Platform platform(std::move(programTitle));
    std::wstring programFolder;  // empty when it cannot be told: nothing is loaded then
    try {
        programFolder = platform.ProgramFolder();
    } catch (const Failure&) {
    }
    ChannelReports reports;
    (void)RunRegistration(platform, request, programFolder, reports);
    // At once: no detach code of a library that crashed or is left loaded.
    EndProcessAtOnce(0);
}

}  // namespace nl::win32
