#include "components/component_installer.h"

#include <optional>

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
    const LibraryId library = platform_.LoadLibraryByPath(inFileSpec);
    if (library == 0) {
        platform_.ShowMessage(L"Failure loading control DLL", std::nullopt);
        return false;
    }

    const char* entryName = nullptr;
    if (inHandle.empty()) {
        entryName = "DllRegisterServer";
    } else if (inHandle == L"U" || inHandle == L"u") {
        entryName = "DllUnregisterServer";
    } else {
        // As with a time-out, the library is left loaded here.
        platform_.ShowMessage(L"Unknown command handle", std::nullopt);
        return false;
    }

    const EntryId entry = platform_.GetEntry(library, entryName);
    std::unique_ptr<EntryThread> thread = entry != 0 ? platform_.StartEntryThread(entry) : nullptr;
    if (!thread) {
        platform_.ShowMessage(L"Process failed in obtaining entry point or creating thread.", std::nullopt);
        platform_.FreeLibrary(library);
        return false;
    }

    if (thread->Wait(kRegistrationTimeoutMs) != kWaitSignalled) {
        // The entry may still run: its library must stay loaded.
        platform_.ShowMessage(L"Process failed in signaled state or time-out.", std::nullopt);
        return false;
    }
    const EntryEnd end = thread->End();
    thread.reset();
    const std::wstring failed = L"Could Not register " + inFileSpec + L" Error: ";
    switch (end.kind) {
    case EntryEnd::Kind::Returned:
        if (!Succeeded(end.code)) platform_.ShowMessage(failed + platform_.DescribeStatus(end.code), std::nullopt);
        platform_.FreeLibrary(library);
        return Succeeded(end.code);
    case EntryEnd::Kind::Crashed:
        // Whatever the library was doing was cut off: its state is unknown,
        // and unloading it could run more of it. It stays loaded.
        platform_.ShowMessage(failed + L"Exception " + HexCode(end.code), std::nullopt);
        return false;
    case EntryEnd::Kind::Unknown:
        break;
    }
    // Whether the entry ran to its end cannot be told: never a success, and
    // the library stays loaded as after a wait that failed.
    platform_.ShowMessage(L"Process failed in signaled state or time-out.", std::nullopt);
    return false;
}

}  // namespace nl
