#pragma once

#include <windows.h>

#include <memory>
#include <utility>

namespace nl::win32 {

// Handles from CreateFile are empty when INVALID_HANDLE_VALUE; those from
// OpenProcess and CreateThread when null. Each kind gets its own owner.
struct KernelHandleCloser {
    using pointer = HANDLE;
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, KernelHandleCloser>;  // null when empty

struct FileHandleCloser {
    struct pointer {
        HANDLE h = INVALID_HANDLE_VALUE;
        pointer() = default;
        pointer(HANDLE handle) : h(handle) {}  // NOLINT: implicit on purpose
        pointer(std::nullptr_t) {}
        operator HANDLE() const { return h; }  // NOLINT
        explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
        bool operator==(const pointer& o) const { return h == o.h; }
        bool operator!=(const pointer& o) const { return h != o.h; }
        bool operator==(std::nullptr_t) const { return h == INVALID_HANDLE_VALUE; }
        bool operator!=(std::nullptr_t) const { return h != INVALID_HANDLE_VALUE; }
    };
    void operator()(pointer p) const noexcept { CloseHandle(p.h); }
};
using UniqueFile = std::unique_ptr<void, FileHandleCloser>;

// Runs a clean-up at scope end unless released.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) f_();
    }
    void release() noexcept { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

}  // namespace nl::win32
