// Files: existence tests, folders, the copy that replaces in one step, delete,
// a second name for a file and the rename that puts it back.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

using detail::Long;
using detail::RetryWhilePassing;
using detail::ThrowLastError;
using detail::ThrowSystemError;

namespace {

// Errors that only say "there is nothing of that name".
bool IsMissing(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::wstring detail::Long(const std::wstring& path) {
    if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0) return path;
    if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

namespace {

// Attributes of `path`, or INVALID_FILE_ATTRIBUTES when nothing is there.
// A name whose delete is pending (a deleted file that a program, a scanner
// say, still holds: before Windows 10 1903, on FAT and exFAT, on network
// shares) is refused with access denied, and so reads as in use.
DWORD AttributesOf(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(Long(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (!IsMissing(error)) ThrowSystemError(error);
    }
    return attributes;
}

// Whether anything of that name is there. Fails, as the replace of `path`
// would, when it is read-only: an access error, no program running, nothing
// to wait for.
bool CheckNotReadOnly(const std::wstring& path) {
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes & FILE_ATTRIBUTE_READONLY) throw MakeFailure(failure_number::kPathFileAccess);
    return true;
}

// Fails as CheckNotReadOnly does, and with permission denied while a program
// holds `path` in a way that refuses its replace. Nothing of that name passes.
void CheckReplaceable(const std::wstring& path) {
    if (!CheckNotReadOnly(path)) return;
    UniqueFile probe(CreateFileW(Long(path).c_str(), GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
    if (!probe) ThrowLastError();
}

// Opens `path` to read it while a program runs from it or is starting, which
// keeps it readable. Empty when there is nothing of that name; any other
// refusal (held without sharing reading, or a name whose delete is pending)
// reads as in use.
UniqueFile OpenToCompare(const std::wstring& path) {
    UniqueFile file(CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file && !IsMissing(GetLastError())) ThrowLastError();
    return file;
}

// Whether the two open files hold the same bytes, read from where each
// stands (its start, for a file just opened).
bool SameBytes(HANDLE x, HANDLE y) {
    LARGE_INTEGER xSize{}, ySize{};
    if (!GetFileSizeEx(x, &xSize) || !GetFileSizeEx(y, &ySize)) ThrowLastError();
    if (xSize.QuadPart != ySize.QuadPart) return false;
    constexpr DWORD kChunk = 64 * 1024;
    std::vector<char> xBuffer(kChunk), yBuffer(kChunk);
    for (;;) {
        DWORD xGot = 0, yGot = 0;
        if (!ReadFile(x, xBuffer.data(), kChunk, &xGot, nullptr) || !ReadFile(y, yBuffer.data(), kChunk, &yGot, nullptr))
            ThrowLastError();
        if (xGot != yGot) return false;
        if (xGot == 0) return true;
        if (std::memcmp(xBuffer.data(), yBuffer.data(), xGot) != 0) return false;
    }
}

// A copy takes its source's time of last writing only once all its bytes
// are on the disk: a copy with that time and the source's bytes is whole.
bool StampedAsWhole(HANDLE copy, HANDLE source) {
    FILETIME copyWritten{}, sourceWritten{};
    return GetFileTime(copy, nullptr, nullptr, &copyWritten) && GetFileTime(source, nullptr, nullptr, &sourceWritten) &&
           CompareFileTime(&copyWritten, &sourceWritten) == 0;
}

// Whether `partial` is a whole copy of the open `source`, left by a copy
// whose rename was refused (in this run or an earlier one). A copy cut off
// while it was written, or one of another source, is not. `source` is read
// from its start and left there.
bool IsWholeCopy(HANDLE source, const std::wstring& partial) {
    const UniqueFile copy = OpenToCompare(partial);
    if (!copy || !StampedAsWhole(copy.get(), source)) return false;
    const bool same = SameBytes(copy.get(), source);
    const LARGE_INTEGER start{};
    if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) ThrowLastError();
    return same;
}

// Writes the whole of the open `source` to `partial`, replacing anything of
// that name, and stamps it as whole. On failure nothing of that name is left.
void WriteCopy(HANDLE source, const std::wstring& partial) {
    UniqueFile out(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!out) ThrowLastError();
    ScopeExit removePartial([&] {
        out.reset();
        DeleteFileW(partial.c_str());
    });

    LARGE_INTEGER size{};
    if (!GetFileSizeEx(source, &size)) ThrowLastError();
    // Reserving the whole size first runs out of space before any data is written.
    if (size.QuadPart > 0) {
        if (!SetFilePointerEx(out.get(), size, nullptr, FILE_BEGIN) || !SetEndOfFile(out.get())) ThrowLastError();
        const LARGE_INTEGER zero{};
        if (!SetFilePointerEx(out.get(), zero, nullptr, FILE_BEGIN)) ThrowLastError();
    }

    // 64 KB pieces copy a large file as fast as megabyte ones, and a buffer
    // no larger than a small file (the components, the main program) is all
    // it needs: every page of a buffer is memory held and time spent.
    constexpr LONGLONG kChunk = 64 * 1024;
    const DWORD chunk = static_cast<DWORD>(std::clamp<LONGLONG>(size.QuadPart, 1, kChunk));
    std::vector<char> buffer(chunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), chunk, &got, nullptr)) ThrowLastError();
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out.get(), buffer.data(), got, &put, nullptr)) ThrowLastError();
        if (put != got) ThrowSystemError(ERROR_DISK_FULL);
    }
    if (!SetEndOfFile(out.get())) ThrowLastError();
    if (!FlushFileBuffers(out.get())) ThrowLastError();
    FILETIME written{};
    if (GetFileTime(source, nullptr, nullptr, &written)) SetFileTime(out.get(), nullptr, nullptr, &written);
    removePartial.release();
}

bool IsPassingRefusal(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

// Renames `from` over `to`. Security software opens a file just written to
// scan it, and while it reads, the rename is refused as if a program held the
// file; such a moment is waited out quietly. A lock that outlasts the wait is
// reported as before. Returns ERROR_SUCCESS or the error of the last attempt.
DWORD MoveOverWaitingForReaders(const std::wstring& from, const std::wstring& to, HWND dialog) {
    return RetryWhilePassing(
        [&] {
            return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                       ? DWORD{ERROR_SUCCESS}
                       : GetLastError();
        },
        IsPassingRefusal, dialog);
}

}  // namespace

std::wstring detail::ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return {};
        }
        path.resize(path.size() * 2);
    }
}

std::wstring detail::ModuleFolder(HMODULE module) {
    std::wstring path = ModulePath(module);
    if (path.empty()) return {};
    const std::size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
        SetLastError(ERROR_BAD_PATHNAME);
        return {};
    }
    path.resize(slash);
    return path;
}

std::wstring Win32Platform::ProgramFolder() {
    std::wstring folder = detail::ModuleFolder(nullptr);
    if (folder.empty()) ThrowLastError();
    return folder;
}

bool Win32Platform::FileExists(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES &&
           (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0;
}

bool Win32Platform::FolderExists(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES &&
           ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 || (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0);
}

bool Win32Platform::AnyFileExists(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void Win32Platform::MakeDirectory(const std::wstring& path) {
    if (!CreateDirectoryW(Long(path).c_str(), nullptr)) ThrowLastError();
}

void Win32Platform::CopyFileOver(const std::wstring& source, const std::wstring& destination) {
    const DWORD sourceAttributes = AttributesOf(source);
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES) ThrowSystemError(ERROR_FILE_NOT_FOUND);
    if (sourceAttributes & FILE_ATTRIBUTE_DIRECTORY) throw MakeFailure(failure_number::kPathFileAccess);

    UniqueFile in(CreateFileW(Long(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) ThrowLastError();

    // A read-only destination is no program still running, so it is no
    // "Permission denied" to retry: it is reported as an access error and
    // left as it is. One held by a program is not looked for first: the
    // copy is written all the same, so that a scanner's look at the new file
    // runs while that hold lasts, and a retry finds it whole.
    (void)CheckNotReadOnly(destination);

    // The copy of a replace that was refused is kept: a retry renames it and
    // does not write it again, since a scanner would hold each new copy anew.
    const std::wstring partial = Long(destination + kPartialSuffix);
    if (!IsWholeCopy(in.get(), partial)) WriteCopy(in.get(), partial);
    in.reset();

    const DWORD moved = MoveOverWaitingForReaders(partial, Long(destination), owner_);
    if (moved == ERROR_SUCCESS) return;
    if (!IsPassingRefusal(moved)) DeleteFileW(partial.c_str());
    ThrowSystemError(moved);
}

void Win32Platform::RemoveFile(const std::wstring& path) {
    if (!DeleteFileW(Long(path).c_str())) ThrowLastError();
}

void Win32Platform::ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
    // The file's other attributes stay; none left reads back as normal.
    const DWORD rest = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (!SetFileAttributesW(Long(path).c_str(), rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL)) ThrowLastError();
}

void Win32Platform::KeepCopy(const std::wstring& source, const std::wstring& copy) {
    const DWORD attributes = AttributesOf(source);
    if (attributes == INVALID_FILE_ATTRIBUTES) ThrowSystemError(ERROR_FILE_NOT_FOUND);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw MakeFailure(failure_number::kPathFileAccess);
    // Kept only for a replace that can go ahead: a second name shares the
    // file's read-only mark and its holders' sharing, so one made now could
    // not be removed again while the file is read-only or held.
    CheckReplaceable(source);
    // A second name costs no space and no time, and is whole the moment it exists.
    if (CreateHardLinkW(Long(copy).c_str(), Long(source).c_str(), nullptr)) return;
    // Refused: volumes without links (FAT), shares and file systems that
    // answer in their own ways, a file at its most links. A whole copy serves
    // wherever the folder can be written, and a name already taken stays.
    if (AttributesOf(copy) != INVALID_FILE_ATTRIBUTES) ThrowSystemError(ERROR_ALREADY_EXISTS);
    CopyFileOver(source, copy);
}

bool Win32Platform::SameContent(const std::wstring& a, const std::wstring& b) {
    const UniqueFile x = OpenToCompare(a), y = OpenToCompare(b);
    return x && y && SameBytes(x.get(), y.get());
}

void Win32Platform::MoveFileOver(const std::wstring& source, const std::wstring& destination) {
    const DWORD moved = MoveOverWaitingForReaders(Long(source), Long(destination), owner_);
    if (moved != ERROR_SUCCESS) ThrowSystemError(moved);
}

}  // namespace nl::win32
