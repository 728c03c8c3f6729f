#pragma once

// The registration child: what the updater hands it, what it reports back,
// and its own steps. Both ends are the updater's own program, so the format
// is private to it; still, every field that comes in is checked, since the
// channel is a pipe that something else could have handed over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace nl {

// Fixed-size messages, little-endian, each opened by the magic.
inline constexpr std::uint32_t kRegistrationMagic = 0x5236'4C4Eu;  // "NL6R"
inline constexpr std::uint32_t kRegistrationVersion = 1;
// UTF-16 units of the library's path that a request holds.
inline constexpr std::size_t kRequestPathMax = 1024;
inline constexpr std::size_t kRequestSize = 4 * 4 + 8 + 2 * kRequestPathMax;
inline constexpr std::size_t kReportSize = 4 * 4;

struct RegistrationRequest {
    std::wstring path;  // the library, in the shared component folder
    RegistrationCommand command = RegistrationCommand::Register;
    std::uint64_t channel = 0;  // the inherited handle that the reports go to
};

// "" registers, "U" or "u" unregisters, anything else is unknown.
RegistrationCommand CommandOf(const std::wstring& inHandle);

// Empty when the path does not fit the message or is no UTF-16 text.
std::optional<std::array<std::uint8_t, kRequestSize>> EncodeRequest(const RegistrationRequest& request);
// Nothing unless every field is as EncodeRequest writes it.
std::optional<RegistrationRequest> DecodeRequest(const std::uint8_t* bytes, std::size_t size);

std::array<std::uint8_t, kReportSize> EncodeReport(RegistrationStage stage, std::uint32_t code);
// Nothing for a wrong magic, an unknown stage or a check that does not match.
std::optional<RegistrationEvent> DecodeReport(const std::uint8_t* bytes, std::size_t size);

// Whether `path` names a library right inside the shared component folder
// under `programFolder`: the only place from which a child loads anything.
bool InSharedComponentFolder(const std::wstring& programFolder, const std::wstring& path);

// The child's steps: loads the library (only one in the shared component
// folder under `programFolder`, the child's own), chooses the entry by the command,
// runs it on its thread and reports each stage and the entry's end. The
// caller ends the process afterwards, without unloading what stays loaded.
// False only where the entry's thread still runs (a wait with a limit, as
// the in-memory fake's hung entry has).
[[nodiscard]] bool RunRegistration(Platform& platform, const RegistrationRequest& request,
                                   const std::wstring& programFolder, RegistrationReports& reports);

}  // namespace nl
