// Registration in a process of its own, the updater's side: starts a second
// copy of the updater as the registration child, hands it the request over
// an inherited pipe and follows its reports and its end. A component's code
// never runs in the updater's own process, so nothing it does there (a load
// that never returns, abort(), a fail-fast, an end of its process) can take
// the update down.
#include <array>
#include <optional>
#include <string>

#include "components/registration.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

namespace {

// How often the wait for the child looks at its pipe: an anonymous pipe
// cannot be waited on, the child's process can.
constexpr DWORD kReportPollMs = 5;

class Win32RegistrationChild final : public RegistrationChild {
public:
    Win32RegistrationChild(UniqueHandle process, UniqueHandle reports, HWND dialog)
        : process_(std::move(process)), reports_(std::move(reports)), dialog_(dialog) {}
    ~Win32RegistrationChild() override { End(); }

    RegistrationEvent Next(std::uint32_t timeout_ms) override {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            if (std::optional<RegistrationEvent> report = TakeReport(false)) return *report;
            if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
                // What it wrote before it ended comes first; a piece of a
                // report is none.
                if (std::optional<RegistrationEvent> report = TakeReport(true)) return *report;
                DWORD code = 0;
                if (!GetExitCodeProcess(process_.get(), &code)) return {RegistrationEvent::Kind::WaitFailed};
                ended_ = true;
                return {RegistrationEvent::Kind::Ended, RegistrationStage::Ready, code};
            }
            const ULONGLONG waited = GetTickCount64() - start;
            if (waited >= timeout_ms) return {RegistrationEvent::Kind::TimedOut};
            const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(timeout_ms - waited, kReportPollMs));
            if (WaitPumping(process_.get(), slice, dialog_) == WAIT_FAILED) return {RegistrationEvent::Kind::WaitFailed};
        }
    }

    void End() override {
        if (ended_) return;
        ended_ = true;
        // Only the child itself: what the component started runs on, as it
        // would after a registration in the updater's own process.
        TerminateProcess(process_.get(), 1);
        (void)WaitPumping(process_.get(), Win32Platform::kTerminateWaitMs, dialog_);
    }

private:
    // A whole report when one is there, a malformed one for bytes that are
    // none (or, `last`, for a piece left by a child that has ended); never waits.
    std::optional<RegistrationEvent> TakeReport(bool last) {
        DWORD available = 0;
        if (!PeekNamedPipe(reports_.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0)
            return std::nullopt;
        if (available < kReportSize) {
            if (!last) return std::nullopt;
            return RegistrationEvent{RegistrationEvent::Kind::Malformed};
        }
        std::array<std::uint8_t, kReportSize> bytes{};
        DWORD read = 0;
        if (!ReadFile(reports_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr))
            return RegistrationEvent{RegistrationEvent::Kind::Malformed};
        if (std::optional<RegistrationEvent> report = DecodeReport(bytes.data(), read)) return report;
        return RegistrationEvent{RegistrationEvent::Kind::Malformed};
    }

    UniqueHandle process_;
    UniqueHandle reports_;
    HWND dialog_;
    bool ended_ = false;  // seen to end, or ended
};

}  // namespace

std::unique_ptr<RegistrationChild> Win32Platform::StartRegistration(const std::wstring& path,
                                                                    RegistrationCommand command) {
    const std::wstring program = registrationProgram_.empty() ? detail::ModulePath(nullptr) : registrationProgram_;
    if (program.empty()) return nullptr;

    // Only the child's ends are inherited: the request's reading end as its
    // standard input, the reports' writing end by the value in the request.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // Room for the whole request, which is written before the child starts,
    // so that the child finds it at once and never waits for it.
    if (!CreatePipe(&read, &write, &inherited, 2 * kRequestSize)) return nullptr;
    UniqueHandle requestRead(read);
    UniqueHandle requestWrite(write);
    if (!CreatePipe(&read, &write, &inherited, 0)) return nullptr;
    UniqueHandle reportRead(read);
    UniqueHandle reportWrite(write);
    if (!SetHandleInformation(requestWrite.get(), HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(reportRead.get(), HANDLE_FLAG_INHERIT, 0))
        return nullptr;

    const auto request =
        EncodeRequest({path, command, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(reportWrite.get()))});
    if (!request) return nullptr;
    DWORD written = 0;
    if (!WriteFile(requestWrite.get(), request->data(), static_cast<DWORD>(request->size()), &written, nullptr) ||
        written != request->size())
        return nullptr;
    requestWrite.reset();

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = requestRead.get();
    std::wstring commandLine = L"\"" + program + L"\"";
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return std::make_unique<Win32RegistrationChild>(UniqueHandle(pi.hProcess), std::move(reportRead), owner_);
}

}  // namespace nl::win32
