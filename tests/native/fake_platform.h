#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/platform.h"

namespace nl::test {

// An in-memory system for the logic's tests: windows owned by processes,
// files and folders, libraries with entries, and a transcript of every call
// that changes something or shows something.
class FakePlatform final : public Platform {
public:
    static constexpr wchar_t kFolder[] = L"C:\\Apps\\Nova";

    // What a process does once asked to close: end; stay and keep answering
    // (asks the user, or refuses); stay and stop answering (hung); or close
    // its windows but go on running (still saving, say).
    enum class OnClose { Exit, Ignore, Hang, DropWindows };

    struct Process {
        OnClose onClose = OnClose::Exit;
        bool survivesTerminate = false;
        bool canWait = true;  // may be opened to wait for
        bool canEnd = true;   // may be ended (not, e.g., when it runs with higher rights)
        bool acceptsClose = true;  // close requests to its windows can be posted
        std::wstring folder = kFolder;  // where its program file is
        bool closeRequested = false;
        bool alive = true;
        bool answers = true;
    };

    struct File {
        std::string content;
        bool hidden = false;
        // How many more copies onto this file fail with permission denied; -1 forever.
        int lockedCopies = 0;
    };

    // A library is a file whose content names one of these.
    struct Library {
        std::set<std::string> entries{"DllRegisterServer", "DllUnregisterServer"};
        std::uint32_t waitResult = kWaitSignalled;
        bool threadFails = false;
    };

    struct Box {
        std::wstring title;  // "<program>" when the box has no title of its own
        std::wstring text;
        bool operator==(const Box&) const = default;
    };

    // --- set-up ---
    int AddProcess(Process process);
    WindowId AddWindow(std::wstring title, int pid);
    void AddFile(const std::wstring& name, std::string content, bool hidden = false);
    void AddFolder(const std::wstring& name) { folders_.insert(Path(name)); }
    std::wstring Path(const std::wstring& name) const { return std::wstring(kFolder) + L"\\" + name; }

    std::map<std::string, Library> libraries;
    std::map<std::wstring, File> files;  // full path -> file
    std::map<int, Process> processes;
    std::vector<Box> boxes;
    std::vector<std::wstring> calls;
    // Failures to raise from StartProgram / Activate instead of succeeding.
    std::function<void()> startFailure;
    std::function<void()> activateFailure;
    // Called after each message box is recorded, with its index.
    std::function<void(std::size_t)> onMessage;
    // A failure the copy raises for the next `copyFailures` copies.
    int copyFailures = 0;
    Failure copyFailure{75, L"Path/File access error"};
    bool ended = false;

    bool HasFile(const std::wstring& name) const { return files.count(Path(name)) != 0; }
    bool HasFolder(const std::wstring& name) const { return folders_.count(Path(name)) != 0; }
    const std::string& Content(const std::wstring& name) const { return files.at(Path(name)).content; }
    std::vector<std::wstring> CallsStartingWith(const std::wstring& prefix) const;

    // Brings about whatever the close request to `pid` leads to.
    void Settle(int pid);

    // --- Platform ---
    WindowId FindWindowByTitle(std::wstring_view title) override;
    bool IsWindow(WindowId window) override;
    bool PostCloseRequest(WindowId window) override;
    std::unique_ptr<OwnedProcess> OpenProcessToWait(WindowId window) override;
    bool WaitForWindowGone(WindowId window, std::uint32_t timeout_ms) override;
    bool WindowAnswers(WindowId window) override;
    void TerminateProcessOfWindow(WindowId window) override;
    LibraryId LoadLibraryByPath(const std::wstring& path) override;
    EntryId GetEntry(LibraryId library, const char* name) override;
    std::unique_ptr<EntryThread> StartEntryThread(EntryId entry) override;
    void FreeLibrary(LibraryId library) override;
    std::wstring ProgramFolder() override { return kFolder; }
    bool FileExists(const std::wstring& path) override;
    bool FolderExists(const std::wstring& path) override;
    void MakeDirectory(const std::wstring& path) override;
    void CopyFileOver(const std::wstring& source, const std::wstring& destination) override;
    void RemoveFile(const std::wstring& path) override;
    TaskId StartProgram(const std::wstring& path) override;
    void Activate(TaskId task) override;
    void EndProcess() override;
    void RunPendingEvents() override { calls.push_back(L"yield"); }
    void ShowMessage(std::wstring_view text, std::optional<std::wstring_view> title) override;

    // Libraries loaded and not freed, by path.
    std::multiset<std::wstring> loaded;

private:
    struct Window {
        std::wstring title;
        int pid;
        bool gone = false;
    };
    struct Entry {
        std::wstring library;
        std::string name;
    };

    std::wstring Short(const std::wstring& path) const;
    std::wstring Parent(const std::wstring& path) const;

    std::map<WindowId, Window> windows_;
    std::set<std::wstring> folders_{kFolder};
    std::map<LibraryId, std::wstring> handles_;
    std::vector<Entry> entries_;
    int nextPid_ = 100;
    WindowId nextWindow_ = 0x10;
    LibraryId nextLibrary_ = 0x1000;
    TaskId nextTask_ = 4000;
};

}  // namespace nl::test
