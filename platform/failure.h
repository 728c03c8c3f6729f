#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nl {

// Run-time failure: a number the caller's failure policy can test (70 means
// permission denied) and a description fit to show to the user.
class Failure : public std::exception {
public:
    Failure(std::int32_t number, std::wstring description, std::uint32_t systemCode = 0)
        : number_(number), description_(std::move(description)), systemCode_(systemCode) {}

    [[nodiscard]] std::int32_t Number() const noexcept { return number_; }
    // The system's own error code behind the failure (GetLastError), 0 when
    // it came from no system call. Never shown: the caller judges by it what
    // the number alone cannot tell apart (a file that is no program from one
    // refused for rights, say).
    [[nodiscard]] std::uint32_t SystemCode() const noexcept { return systemCode_; }
    [[nodiscard]] const std::wstring& Description() const noexcept { return description_; }
    [[nodiscard]] const char* what() const noexcept override { return "nl::Failure"; }

private:
    std::int32_t number_;
    std::wstring description_;
    std::uint32_t systemCode_;
};

namespace failure_number {
inline constexpr std::int32_t kInvalidArgument = 5;
inline constexpr std::int32_t kOutOfMemory = 7;
inline constexpr std::int32_t kFileNotFound = 53;
inline constexpr std::int32_t kFileExists = 58;
inline constexpr std::int32_t kDiskFull = 61;
inline constexpr std::int32_t kPermissionDenied = 70;
inline constexpr std::int32_t kDiskNotReady = 71;
inline constexpr std::int32_t kPathFileAccess = 75;
inline constexpr std::int32_t kPathNotFound = 76;
// The user declined the system's elevation prompt for a start.
inline constexpr std::int32_t kStartDeclined = 32755;
// Where only a start with rights that the desktop's user lacks was left:
// nothing was started.
inline constexpr std::int32_t kNotStartedAsDesktopUser = 32756;
}  // namespace failure_number

// System error codes (GetLastError) that the logic tells apart through
// Failure::SystemCode.
namespace system_code {
// The program asks for administrator rights that the starting token lacks.
inline constexpr std::uint32_t kElevationRequired = 740;
// The user declined the elevation prompt.
inline constexpr std::uint32_t kCancelled = 1223;
}  // namespace system_code

// Builds the failure for a Win32 system error code (GetLastError). Kept free of
// <windows.h> so that the table is checked by the native tests.
[[nodiscard]] Failure FailureFromSystemError(std::uint32_t error);

// The same failure numbers with their fixed descriptions.
[[nodiscard]] Failure MakeFailure(std::int32_t number);

// A status or exception code as it is written where no words are known for
// it: "0x" and eight upper-case hex digits, as in 0x80040201.
[[nodiscard]] std::wstring HexCode(std::uint32_t code);

}  // namespace nl
