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
    // From the registration child's report that it is ready to load: the
    // load and the entry together.
    static constexpr std::uint32_t kRegistrationTimeoutMs = 10000;
    // The child's own start, up to that report: milliseconds on Windows,
    // seconds while a scanner looks at the new process. Past this the start
    // is taken as failed rather than keep the user waiting with NOVA LANTERN
    // closed.
    static constexpr std::uint32_t kChildStartLimitMs = 120000;

    explicit ComponentInstaller(Platform& platform) : platform_(platform) {}

    // Moves program folder\theControl to program folder\ArdekoSys\theControl,
    // registers it and removes the staged copy. True when an installed copy
    // exists at the end and, if this call placed it, it registered in time.
    [[nodiscard]] bool RegisterOCX_Dll(const std::wstring& theControl);

    // Has a registration child load the library and run DllRegisterServer
    // (inHandle "") or DllUnregisterServer ("U" or "u") on a thread of its
    // own, waiting at most kRegistrationTimeoutMs from the child's report
    // that it is ready to load. True only when the entry returned a success
    // status in time; a failure status, an exception that ended its thread
    // or an end of the child before the entry's end is shown with the
    // installer's message. The child is gone when the call returns.
    [[nodiscard]] bool gRegisterOcxDll(std::wstring inFileSpec, const std::wstring& inHandle);

private:
    // What a registration child's reports and end amount to.
    struct ChildOutcome {
        enum class Kind { LoadFailed, UnknownCommand, NoEntry, StartPassedLimit, Returned, Crashed, TimedOut };
        Kind kind;
        std::uint32_t code = 0;
    };
    // Follows the child to its end, ending it at a limit or on a report that
    // is not one; the child has ended when it returns.
    ChildOutcome Follow(RegistrationChild& child);

    Platform& platform_;
};

}  // namespace nl
