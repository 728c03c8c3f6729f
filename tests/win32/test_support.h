#pragma once

// Small helpers shared by the Windows tests.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace nl::test {

// What the end-to-end tests wait for. Generous: where 32-bit code is
// emulated a 32-bit updater takes minutes to start.
inline constexpr DWORD kProgramStartMs = 400000;
inline const std::wstring kUpdaterTitle = L"NOVA LANTERN Update";
inline const std::wstring kMainWindowTitle = L"Ardeko's NOVA LANTERN ";  // trailing blank

// The folder of the running test program, where the build puts the fixtures.
std::wstring ModuleFolder();
void RemoveTree(const std::wstring& path);
bool WriteText(const std::wstring& path, const std::string& content);
// The whole file, or "<missing>".
std::string ReadText(const std::wstring& path);
// Whole lines (ending in LF) of the file; none when it is missing.
std::vector<std::string> ReadLines(const std::wstring& path);
bool Exists(const std::wstring& path);

// Looks every 20 ms until `condition` holds; false when timeout_ms passed first.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms);
// Waits for a whole line of the file that contains `text`.
bool WaitForLine(const std::wstring& path, const std::string& text, DWORD timeout_ms);
// Returns once the thread of `button`, a push button of another program, has
// handled every message posted to it before this call: posted messages are
// handled in order, and the button's pushed look, set by one more posted
// message and then taken back, marks the end. False when the button went
// away first or timeout_ms passed.
bool WaitForPostedMessages(HWND button, DWORD timeout_ms);

// A new folder under the temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& suffix = L"");
    ~TempFolder() { RemoveTree(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::wstring& Path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

}  // namespace nl::test
