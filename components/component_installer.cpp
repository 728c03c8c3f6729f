#include "components/component_installer.h"

#include <optional>

#include "components/registration.h"
#include "platform/failure.h"

namespace nl {
namespace {

constexpr wchar_t kSharedFolderName[] = L"\\ArdekoSys";

// Success codes have the high bit clear; S_FALSE is one of them.
bool Succeeded(std::uint32_t status) { return (status & 0x80000000u) == 0; }

}  // namespace

void RemoveStaged(Platform& platform, const std::wstring& staged) {
    platform.ClearReadOnly(staged);
    platform.RemoveFile(staged);
}

bool ComponentInstaller::RegisterOCX_Dll(const std::wstring& theControl) {
    // Empty until built, so that a failure before that shows an empty path.
    std::wstring installed;
    try {
        const std::wstring folder = platform_.ProgramFolder();
        const std::wstring shared = folder + kSharedFolderName;
        if (!platform_.FolderExists(shared)) platform_.MakeDirectory(shared);

        const std::wstring staged = folder + L"\\" + theControl;
        installed = shared + L"\\" + theControl;

        bool placed = false;
        // Once this call has deleted the staged copy, its name is not looked
        // at again: a scanner that still holds the file can keep the name
        // there, refusing every look at it, until it lets go.
        bool stagedRemoved = false;
        const bool installedExists = platform_.FileExists(installed);
        if (platform_.FileExists(staged)) {
            // The copy replaces an installed copy in one step, so a failed
            // copy leaves the working one in place.
            platform_.CopyFileOver(staged, installed);
            if (!installedExists) {
                RemoveStaged(platform_, staged);
                stagedRemoved = true;
            }
            placed = true;
        }
        const auto removeStagedLeft = [&] {
            if (!stagedRemoved && platform_.FileExists(staged)) RemoveStaged(platform_, staged);
        };

        if (placed && !gRegisterOcxDll(installed, L"")) {
            removeStagedLeft();
            return false;
        }
        removeStagedLeft();
        return platform_.FileExists(installed);
    } catch (const Failure& failure) {
        platform_.ShowMessage(L"Could Not register " + installed + L" Error: " + failure.Description(),
                              std::nullopt);
        return false;
    }
}

bool ComponentInstaller::gRegisterOcxDll(std::wstring inFileSpec, const std::wstring& inHandle) {
    const wchar_t* const kEntryText = L"Process failed in obtaining entry point or creating thread.";
    const wchar_t* const kWaitText = L"Process failed in signaled state or time-out.";

    std::unique_ptr<RegistrationChild> child = platform_.StartRegistration(inFileSpec, CommandOf(inHandle));
    if (!child) {
        platform_.ShowMessage(kEntryText, std::nullopt);
        return false;
    }
    const ChildOutcome outcome = Follow(*child);
    // Gone before anything is told, and before the update's next step.
    child.reset();

    const std::wstring failed = L"Could Not register " + inFileSpec + L" Error: ";
    switch (outcome.kind) {
    case ChildOutcome::Kind::LoadFailed:
        platform_.ShowMessage(L"Failure loading control DLL", std::nullopt);
        return false;
    case ChildOutcome::Kind::UnknownCommand:
        platform_.ShowMessage(L"Unknown command handle", std::nullopt);
        return false;
    case ChildOutcome::Kind::NoEntry:
    case ChildOutcome::Kind::StartPassedLimit:
        platform_.ShowMessage(kEntryText, std::nullopt);
        return false;
    case ChildOutcome::Kind::Returned:
        if (!Succeeded(outcome.code)) platform_.ShowMessage(failed + platform_.DescribeStatus(outcome.code), std::nullopt);
        return Succeeded(outcome.code);
    case ChildOutcome::Kind::Crashed:
        // A crash on the entry's thread, or an end of the child before the
        // entry's end was reported (abort(), a fail-fast, an exit of its
        // own, even with code 0): never a success.
        platform_.ShowMessage(failed + L"Exception " + HexCode(outcome.code), std::nullopt);
        return false;
    case ChildOutcome::Kind::TimedOut:
        break;
    }
    platform_.ShowMessage(kWaitText, std::nullopt);
    return false;
}

ComponentInstaller::ChildOutcome ComponentInstaller::Follow(RegistrationChild& child) {
    using Kind = RegistrationEvent::Kind;
    using Outcome = ChildOutcome::Kind;

    // The start: a second start of the updater, which takes tens of seconds
    // where 32-bit code is emulated.
    const RegistrationEvent ready = child.Next(kChildStartLimitMs);
    if (ready.kind == Kind::Ended) return {Outcome::Crashed, ready.code};
    if (ready.kind == Kind::TimedOut) {
        child.End();
        return {Outcome::StartPassedLimit, 0};
    }
    if (ready.kind != Kind::Report || ready.stage != RegistrationStage::Ready) {
        child.End();
        return {Outcome::TimedOut, 0};
    }

    // The registration's limit covers the load as well as the entry: a
    // library whose load never returns is a hang like any other.
    const std::uint64_t deadline = platform_.NowMs() + kRegistrationTimeoutMs;
    std::optional<ChildOutcome> told;
    for (;;) {
        const std::uint64_t now = platform_.NowMs();
        const auto left = static_cast<std::uint32_t>(deadline > now ? deadline - now : 0);
        const RegistrationEvent event = left > 0 ? child.Next(left) : RegistrationEvent{Kind::TimedOut};
        if (event.kind == Kind::Ended) {
            // Its work done, the child ends; an end before that is a crash.
            return told ? *told : ChildOutcome{Outcome::Crashed, event.code};
        }
        if (event.kind == Kind::Report && !told) {
            switch (event.stage) {
            case RegistrationStage::LoadFailed: told = {Outcome::LoadFailed, 0}; continue;
            case RegistrationStage::UnknownCommand: told = {Outcome::UnknownCommand, 0}; continue;
            case RegistrationStage::NoEntry: told = {Outcome::NoEntry, 0}; continue;
            case RegistrationStage::EntryReturned: told = {Outcome::Returned, event.code}; continue;
            case RegistrationStage::EntryCrashed: told = {Outcome::Crashed, event.code}; continue;
            case RegistrationStage::EntryUnknown: told = {Outcome::TimedOut, 0}; continue;
            case RegistrationStage::Ready: break;  // a second one: not the child's steps
            }
        }
        // A limit passed, the wait failed, or the channel carries what no
        // child of ours sends. A child that told its outcome and only has
        // not ended yet (a library's unload that hangs) keeps that outcome.
        child.End();
        if (told && (event.kind == Kind::TimedOut || event.kind == Kind::WaitFailed)) return *told;
        return {Outcome::TimedOut, 0};
    }
}

}  // namespace nl
