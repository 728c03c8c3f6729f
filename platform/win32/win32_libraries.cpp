// Libraries and registration entries, in the registration child only:
// loading a component, finding its entry and running it on a thread of its
// own, as the system's registration host runs it (with OLE), where an
// exception that the library leaves unhandled is reported rather than
// ending the child unreported.
#include <optional>
#include <string>

#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

namespace {

using Entry = HRESULT(WINAPI*)();

std::optional<detail::LoaderFunctions> g_loader;

// OLE as the registration thread uses it, from the system folder; loaded
// once by the registration child (PrepareEntryThreads).
struct Ole {
    HRESULT(WINAPI* initialize)(LPVOID) = nullptr;
    void(WINAPI* uninitialize)() = nullptr;

    static Ole Load() {
        Ole ole;
        const HMODULE ole32 = detail::LoadSystemLibrary(L"ole32.dll");
        if (ole32 == nullptr) return ole;
        ole.initialize = FunctionCast<decltype(initialize)>(GetProcAddress(ole32, "OleInitialize"));
        ole.uninitialize = FunctionCast<decltype(uninitialize)>(GetProcAddress(ole32, "OleUninitialize"));
        if (ole.initialize == nullptr || ole.uninitialize == nullptr) return {};
        return ole;
    }
};

std::optional<Ole> g_ole;

// Shared by a registration thread and the object that waits for it. Written
// by the thread only; read once the thread has ended. A thread that outlives
// its wait keeps it for good (see ~Win32EntryThread).
struct EntryState {
    Entry entry = nullptr;
    Ole ole;  // none: the entry runs without OLE, as where ole32 cannot be had
    bool crashed = false;
    DWORD exception = 0;
};

// Runs the entry with a handler at the top of its thread, as __try/__except
// would: an exception that no frame of the library handles comes here rather
// than to the system's last handler, which ends the whole process. Frames of
// the library are unwound first, so its own clean-ups run. Returns the
// entry's status; an exception is recorded in `state`.
#if defined(__i386__)

// Frame-based handling: a record on this thread's stack, linked at the head
// of the thread's handler list (the TEB's ExceptionList) while the entry runs.
struct GuardFrame {
    EXCEPTION_REGISTRATION_RECORD record;  // first: the system hands its address to the handler
    void* resume[5];                       // __builtin_setjmp buffer
    DWORD exception;
};

extern "C" EXCEPTION_DISPOSITION NTAPI EntryGuardHandler(EXCEPTION_RECORD* exception, void* frame, CONTEXT*,
                                                          void*) {
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    auto* guard = static_cast<GuardFrame*>(frame);
    guard->exception = exception->ExceptionCode;
    // Unwinds every frame above ours. RtlUnwind does not keep ebx, esi and
    // edi on every Windows version: they are kept here.
    __asm__ __volatile__("pushl %%ebx\n\t"
                         "pushl %%esi\n\t"
                         "pushl %%edi\n\t"
                         "pushl $0\n\t"
                         "pushl %1\n\t"
                         "pushl $0\n\t"
                         "pushl %0\n\t"
                         "call _RtlUnwind@16\n\t"
                         "popl %%edi\n\t"
                         "popl %%esi\n\t"
                         "popl %%ebx"
                         :
                         : "r"(frame), "r"(exception)
                         : "eax", "ecx", "edx", "memory", "cc");
    __builtin_longjmp(guard->resume, 1);
}

__attribute__((noinline, noclone)) HRESULT CallGuarded(EntryState& state) {
    NT_TIB* self = nullptr;  // the thread's own TEB, by its linear address
    __asm__("movl %%fs:0x18, %0" : "=r"(self));
    volatile NT_TIB* const tib = self;
    GuardFrame guard{};
    guard.record.Handler = EntryGuardHandler;
    guard.record.Next = tib->ExceptionList;
    if (__builtin_setjmp(guard.resume) == 0) {
        tib->ExceptionList = &guard.record;
        const HRESULT status = state.entry();
        tib->ExceptionList = guard.record.Next;
        return status;
    }
    // Back from the handler: the unwind left our record at the head.
    tib->ExceptionList = guard.record.Next;
    state.crashed = true;
    state.exception = guard.exception;
    return static_cast<HRESULT>(guard.exception);
}

#elif defined(__x86_64__)

// Table-based handling: the range of the call below gets a scope entry for
// the system's C handler (__C_specific_handler), whose filter is
// EntryGuardFilter and whose target is the end of the range, as the compiler
// of another vendor lays out __try/__except.
thread_local EntryState* t_guarded = nullptr;

extern "C" LONG EntryGuardFilter(EXCEPTION_POINTERS* pointers, void*) {
    t_guarded->crashed = true;
    t_guarded->exception = pointers->ExceptionRecord->ExceptionCode;
    return EXCEPTION_EXECUTE_HANDLER;
}

__attribute__((noinline, noclone)) HRESULT CallGuarded(EntryState& state) {
    t_guarded = &state;
    volatile HRESULT status = E_UNEXPECTED;
    __asm__ __volatile__(".l_entry_guard_start:\n\t"
                         ".seh_handler __C_specific_handler, @except\n\t"
                         ".seh_handlerdata\n\t"
                         ".long 1\n\t"
                         ".rva .l_entry_guard_start, .l_entry_guard_end, EntryGuardFilter, .l_entry_guard_end\n\t"
                         ".seh_code" ::: "memory");
    status = state.entry();
    __asm__ __volatile__("nop\n"
                         ".l_entry_guard_end:\n\t"
                         "nop" ::: "memory");
    if (state.crashed) return static_cast<HRESULT>(state.exception);
    return status;
}

#else
#error "no guard for registration entries on this processor"
#endif

// Self-registration entries take no argument; a thread routine takes one and
// is stdcall, so calling the entry directly as the routine would leave the
// stack four bytes off. This routine calls it properly, in a single-threaded
// apartment with OLE, as the system's registration host calls it: controls
// register their component categories through COM, which a thread without
// it refuses.
DWORD WINAPI RunEntry(LPVOID parameter) {
    EntryState& state = *static_cast<EntryState*>(parameter);
    const bool ole = state.ole.initialize != nullptr && SUCCEEDED(state.ole.initialize(nullptr));
    const HRESULT status = CallGuarded(state);
    // After a crash the apartment is left as it is: taking it down would call
    // into what the entry left there (objects to release, clipboard data to
    // render, windows to answer), in a library whose state is unknown, on
    // this thread, which no guard covers any more. It ends with the thread.
    if (ole && !state.crashed) state.ole.uninitialize();
    // A crashed thread ends here, outside the loader: returning would run
    // the library's thread-detach code on it, unguarded and holding the
    // loader's lock, and the handle that the child waits on is signalled
    // only after that code has returned. The crash is recorded already, so
    // the child still reports it as a crash, and then ends at once.
    if (state.crashed) TerminateThread(GetCurrentThread(), static_cast<DWORD>(status));
    return static_cast<DWORD>(status);
}

class Win32EntryThread final : public EntryThread {
public:
    Win32EntryThread(UniqueHandle thread, std::unique_ptr<EntryState> state, HWND dialog)
        : thread_(std::move(thread)), state_(std::move(state)), dialog_(dialog) {}

    ~Win32EntryThread() override {
        // A thread still running may yet write its state: it keeps it.
        if (!Ended()) (void)state_.release();
    }

    std::uint32_t Wait(std::uint32_t timeout_ms) override {
        const DWORD result = WaitPumping(thread_.get(), timeout_ms, dialog_);
        ended_ = result == WAIT_OBJECT_0;
        return result;
    }

    EntryEnd End() override {
        if (!Ended()) return {};
        if (state_->crashed) return {EntryEnd::Kind::Crashed, state_->exception};
        // Also the code of an entry that ended its thread itself.
        DWORD code = 0;
        if (!GetExitCodeThread(thread_.get(), &code)) return {};
        return {EntryEnd::Kind::Returned, code};
    }

private:
    // An end that the wait saw is not asked about again: under Wine each
    // question is a request to the wineserver, on the way to the next step.
    bool Ended() { return ended_ || WaitForSingleObject(thread_.get(), 0) == WAIT_OBJECT_0; }

    UniqueHandle thread_;
    std::unique_ptr<EntryState> state_;
    HWND dialog_;
    bool ended_ = false;  // the wait saw the thread end
};

}  // namespace

namespace detail {

void PrepareEntryThreads() {
    if (g_ole) return;
    g_ole = Ole::Load();
    // Once on this thread: what OLE's first use loads is loaded now.
    if (g_ole->initialize != nullptr && SUCCEEDED(g_ole->initialize(nullptr))) g_ole->uninitialize();
}

const LoaderFunctions& Loader() {
    if (!g_loader) LookUpLoaderFunctions(nullptr);
    return *g_loader;
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
    if (Loader().Present()) return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // By its full path; what it imports is looked for in its own folder first.
    std::wstring path(MAX_PATH, L'\0');
    const UINT n = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
    if (n == 0 || n >= path.size()) return nullptr;
    path.resize(n);
    return LoadLibraryExW((path + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace detail

void LookUpLoaderFunctions(LoaderLookup lookup) {
    if (lookup == nullptr) lookup = [](const char* name) { return SystemFunction<FARPROC>(L"kernel32.dll", name); };
    detail::LoaderFunctions loader;
    loader.setDefaultDllDirectories =
        FunctionCast<decltype(loader.setDefaultDllDirectories)>(lookup("SetDefaultDllDirectories"));
    loader.addDllDirectory = FunctionCast<decltype(loader.addDllDirectory)>(lookup("AddDllDirectory"));
    loader.removeDllDirectory = FunctionCast<decltype(loader.removeDllDirectory)>(lookup("RemoveDllDirectory"));
    g_loader = loader;
}

LibraryId Win32Platform::LoadLibraryByPath(const std::wstring& path) {
    // A component's dependencies may sit beside it, or in the program folder
    // as the usual search finds them there; then the system folder. Never
    // the current folder or PATH, where anyone may have put a library.
    // Where the loader update is missing, the older way (below).
    if (detail::Loader().Present())
        return reinterpret_cast<LibraryId>(
            LoadLibraryExW(path.c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                               LOAD_LIBRARY_SEARCH_SYSTEM32));
    // A loader without its update refuses those flags. Its older way: the
    // component's own folder first, then the system folders and PATH (which
    // it cannot leave out); the current folder is out (HardenProcess).
    return reinterpret_cast<LibraryId>(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

EntryId Win32Platform::GetEntry(LibraryId library, const char* name) {
    return reinterpret_cast<EntryId>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

std::unique_ptr<EntryThread> Win32Platform::StartEntryThread(EntryId entry) {
    auto state = std::make_unique<EntryState>();
    state->entry = reinterpret_cast<Entry>(entry);
    detail::PrepareEntryThreads();
    state->ole = *g_ole;
    DWORD threadId = 0;
    UniqueHandle thread(CreateThread(nullptr, 0, RunEntry, state.get(), 0, &threadId));
    if (!thread) return nullptr;
    return std::make_unique<Win32EntryThread>(std::move(thread), std::move(state), owner_);
}

void Win32Platform::FreeLibrary(LibraryId library) { ::FreeLibrary(reinterpret_cast<HMODULE>(library)); }

std::wstring Win32Platform::DescribeStatus(std::uint32_t status) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, status, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring description = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) LocalFree(text);
    // The system's texts end in a line break, which the message goes on after.
    while (!description.empty() && (description.back() == L'\r' || description.back() == L'\n' ||
                                    description.back() == L' ' || description.back() == L'\t'))
        description.pop_back();
    return description.empty() ? HexCode(status) : description;
}

}  // namespace nl::win32
