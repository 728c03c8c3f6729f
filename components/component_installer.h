#pragma once

#include <string>

#include "platform/platform.h"

namespace nl {

// Removes a file that the update package staged (a component, NL6.EX_).
// The package may have unpacked it read-only (from read-only media, or an
// archive that keeps the attribute); it is the update's own file, so that
// does not stop its removal, where a refused delete would pass for a lock.
void RemoveStaged(Platform& platform, const std::wstring& staged);

// Installs a staged component library into the shared component folder and
// has it register itself there.
class ComponentInstaller {
public:
    static constexpr std::uint32_t kRegistrationTimeoutMs = 10000;

    explicit ComponentInstaller(Platform& platform) : platform_(platform) {}

    // Moves program folder\theControl to program folder\ArdekoSys\theControl,
    // registers it and removes the staged copy. True when an installed copy
    // exists at the end and, if this call placed it, it registered in time.
    [[nodiscard]] bool RegisterOCX_Dll(const std::wstring& theControl);

    // Loads the library and runs DllRegisterServer (inHandle "") or
    // DllUnregisterServer ("U" or "u") on a thread of its own, waiting at most
    // kRegistrationTimeoutMs. True only when the entry returned a success
    // status in time; a failure status or an exception that ended its thread
    // is shown with the installer's message.
    [[nodiscard]] bool gRegisterOcxDll(std::wstring inFileSpec, const std::wstring& inHandle);

private:
    Platform& platform_;
};

}  // namespace nl
