#pragma once

// Small helpers shared by the Windows tests.
#include <windows.h>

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
