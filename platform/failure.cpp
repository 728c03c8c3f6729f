#include "platform/failure.h"

namespace nl {
namespace {

// Win32 error codes, repeated here so that this file needs no system header.
enum : std::uint32_t {
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorNotEnoughMemory = 8,
    kErrorOutOfMemory = 14,
    kErrorWriteProtect = 19,
    kErrorNotReady = 21,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleDiskFull = 39,
    kErrorBadNetPath = 53,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorDiskFull = 112,
    kErrorInvalidName = 123,
    kErrorBadPathName = 161,
    kErrorAlreadyExists = 183,
    kErrorBadExeFormat = 193,
    kErrorFilenameExcedRange = 206,
    kErrorCancelled = 1223,
    kErrorUserMappedFile = 1224,
};

}  // namespace

Failure MakeFailure(std::int32_t number) {
    using namespace failure_number;
    switch (number) {
    case kInvalidArgument: return {number, L"Invalid procedure call or argument"};
    case kOutOfMemory: return {number, L"Out of memory"};
    case kFileNotFound: return {number, L"File not found"};
    case kFileExists: return {number, L"File already exists"};
    case kDiskFull: return {number, L"Disk full"};
    case kPermissionDenied: return {number, L"Permission denied"};
    case kDiskNotReady: return {number, L"Disk not ready"};
    case kPathNotFound: return {number, L"Path not found"};
    case kStartDeclined: return {number, L"Start declined at the elevation prompt"};
    case kNotStartedAsDesktopUser: return {number, L"Not started as the desktop's user"};
    default: return {kPathFileAccess, L"Path/File access error"};
    }
}

namespace {

Failure NumberForSystemError(std::uint32_t error) {
    using namespace failure_number;
    switch (error) {
    case kErrorAccessDenied:
    case kErrorSharingViolation:
    case kErrorLockViolation:
    case kErrorWriteProtect:
    case kErrorUserMappedFile:
        return MakeFailure(kPermissionDenied);
    case kErrorFileNotFound:
        return MakeFailure(kFileNotFound);
    case kErrorPathNotFound:
    case kErrorBadNetPath:
    case kErrorInvalidName:
    case kErrorBadPathName:
    case kErrorFilenameExcedRange:
        return MakeFailure(kPathNotFound);
    case kErrorDiskFull:
    case kErrorHandleDiskFull:
        return MakeFailure(kDiskFull);
    case kErrorFileExists:
    case kErrorAlreadyExists:
        return MakeFailure(kFileExists);
    case kErrorNotReady:
        return MakeFailure(kDiskNotReady);
    case kErrorCancelled:
        return MakeFailure(kStartDeclined);
    case kErrorNotEnoughMemory:
    case kErrorOutOfMemory:
        return MakeFailure(kOutOfMemory);
    case kErrorInvalidParameter:
    case kErrorBadExeFormat:
        return MakeFailure(kInvalidArgument);
    default:
        return MakeFailure(kPathFileAccess);
    }
}

}  // namespace

Failure FailureFromSystemError(std::uint32_t error) {
    const Failure plain = NumberForSystemError(error);
    return {plain.Number(), plain.Description(), error};
}

std::wstring HexCode(std::uint32_t code) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring out = L"0x";
    for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xFu];
    return out;
}

}  // namespace nl
