#include "components/registration.h"

#include <algorithm>
#include <cwctype>


namespace nl {
namespace {

constexpr wchar_t kSharedFolder[] = L"\\ArdekoSys\\";

void Put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return value;
}
// A report's check: a report cut short or shifted in the pipe fails it.
std::uint32_t Check(std::uint32_t stage, std::uint32_t code) { return ~(kRegistrationMagic ^ stage ^ code); }

bool SameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

}  // namespace

RegistrationCommand CommandOf(const std::wstring& inHandle) {
    if (inHandle.empty()) return RegistrationCommand::Register;
    if (inHandle == L"U" || inHandle == L"u") return RegistrationCommand::Unregister;
    return RegistrationCommand::Unknown;
}

// magic, version, command, path length, channel (8), path (UTF-16 units).
std::optional<std::array<std::uint8_t, kRequestSize>> EncodeRequest(const RegistrationRequest& request) {
    if (request.path.size() > kRequestPathMax) return std::nullopt;
    std::array<std::uint8_t, kRequestSize> bytes{};
    Put32(&bytes[0], kRegistrationMagic);
    Put32(&bytes[4], kRegistrationVersion);
    Put32(&bytes[8], static_cast<std::uint32_t>(request.command));
    Put32(&bytes[12], static_cast<std::uint32_t>(request.path.size()));
    Put32(&bytes[16], static_cast<std::uint32_t>(request.channel));
    Put32(&bytes[20], static_cast<std::uint32_t>(request.channel >> 32));
    for (std::size_t i = 0; i < request.path.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(request.path[i]);
        if (unit == 0 || unit > 0xFFFF) return std::nullopt;
        bytes[24 + 2 * i] = static_cast<std::uint8_t>(unit);
        bytes[24 + 2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    return bytes;
}

std::optional<RegistrationRequest> DecodeRequest(const std::uint8_t* bytes, std::size_t size) {
    if (size != kRequestSize || Get32(&bytes[0]) != kRegistrationMagic || Get32(&bytes[4]) != kRegistrationVersion)
        return std::nullopt;
    const std::uint32_t command = Get32(&bytes[8]);
    const std::uint32_t length = Get32(&bytes[12]);
    if (command > static_cast<std::uint32_t>(RegistrationCommand::Unknown) || length == 0 || length > kRequestPathMax)
        return std::nullopt;
    RegistrationRequest request;
    request.command = static_cast<RegistrationCommand>(command);
    request.channel = Get32(&bytes[16]) | (static_cast<std::uint64_t>(Get32(&bytes[20])) << 32);
    for (std::size_t i = 0; i < kRequestPathMax; ++i) {
        const auto unit = static_cast<wchar_t>(bytes[24 + 2 * i] | (bytes[24 + 2 * i + 1] << 8));
        // The path has no NUL in it, and nothing follows it.
        if ((i < length) != (unit != 0)) return std::nullopt;
        if (i < length) request.path.push_back(unit);
    }
    return request;
}

std::array<std::uint8_t, kReportSize> EncodeReport(RegistrationStage stage, std::uint32_t code) {
    std::array<std::uint8_t, kReportSize> bytes{};
    const auto s = static_cast<std::uint32_t>(stage);
    Put32(&bytes[0], kRegistrationMagic);
    Put32(&bytes[4], s);
    Put32(&bytes[8], code);
    Put32(&bytes[12], Check(s, code));
    return bytes;
}

std::optional<RegistrationEvent> DecodeReport(const std::uint8_t* bytes, std::size_t size) {
    if (size != kReportSize || Get32(&bytes[0]) != kRegistrationMagic) return std::nullopt;
    const std::uint32_t stage = Get32(&bytes[4]);
    const std::uint32_t code = Get32(&bytes[8]);
    if (stage == 0 || stage > kLastRegistrationStage || Get32(&bytes[12]) != Check(stage, code)) return std::nullopt;
    return RegistrationEvent{RegistrationEvent::Kind::Report, static_cast<RegistrationStage>(stage), code};
}

bool InSharedComponentFolder(const std::wstring& programFolder, const std::wstring& path) {
    const std::wstring folder = programFolder + kSharedFolder;
    if (path.size() <= folder.size() || !SameText(path.substr(0, folder.size()), folder)) return false;
    // A bare file name: no way up, down or onto another stream or device.
    const std::wstring name = path.substr(folder.size());
    return name.find_first_of(L"\\/:") == std::wstring::npos && name != L"." && name != L"..";
}

bool RunRegistration(Platform& platform, const RegistrationRequest& request, const std::wstring& programFolder,
                     RegistrationReports& reports) {
    reports.Report(RegistrationStage::Ready, 0);
    const bool mayLoad = !programFolder.empty() && InSharedComponentFolder(programFolder, request.path);
    const LibraryId library = mayLoad ? platform.LoadLibraryByPath(request.path) : 0;
    if (library == 0) {
        reports.Report(RegistrationStage::LoadFailed, 0);
        return true;
    }

    const char* entryName = nullptr;
    switch (request.command) {
    case RegistrationCommand::Register: entryName = "DllRegisterServer"; break;
    case RegistrationCommand::Unregister: entryName = "DllUnregisterServer"; break;
    case RegistrationCommand::Unknown:
        // The library stays loaded, as after a time-out; the process ends next.
        reports.Report(RegistrationStage::UnknownCommand, 0);
        return true;
    }

    const EntryId entry = platform.GetEntry(library, entryName);
    std::unique_ptr<EntryThread> thread = entry != 0 ? platform.StartEntryThread(entry) : nullptr;
    if (!thread) {
        platform.FreeLibrary(library);
        reports.Report(RegistrationStage::NoEntry, 0);
        return true;
    }

    // No limit here: the updater keeps it, and ends this process when it passes.
    const std::uint32_t waited = thread->Wait(kWaitForever);
    if (waited == kWaitTimedOut) return false;  // the entry runs on
    if (waited != kWaitSignalled) {
        reports.Report(RegistrationStage::EntryUnknown, 0);
        return true;
    }
    const EntryEnd end = thread->End();
    thread.reset();
    switch (end.kind) {
    case EntryEnd::Kind::Returned:
        // Told before the unload: the registration is done whatever the
        // library's detach code does.
        reports.Report(RegistrationStage::EntryReturned, end.code);
        platform.FreeLibrary(library);
        return true;
    case EntryEnd::Kind::Crashed:
        // Whatever the library was doing was cut off: unloading it could run
        // more of it. It stays loaded until the process ends.
        reports.Report(RegistrationStage::EntryCrashed, end.code);
        return true;
    case EntryEnd::Kind::Unknown:
        break;
    }
    reports.Report(RegistrationStage::EntryUnknown, 0);
    return true;
}

}  // namespace nl
