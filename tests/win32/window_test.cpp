// The update window as a user meets it: captions, layout in pixels, colours,
// keyboard, and a start-up that touches nothing.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using ::testing::HasSubstr;

constexpr DWORD kStartMs = 60000;
const std::wstring kTitle = L"NOVA LANTERN Update";
const std::wstring kClosedText =
    L"Old version of NOVA LANTERN successfully closed.\r\n\r\nThe new version will now be activated.";

int ScreenDpi() {
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    return dpi;
}

// The updater started alone in a folder of its own.
class UpdaterWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CopyFileW((bin + L"\\NL6Update.exe").c_str(), (folder / L"NL6Update.exe").c_str(), FALSE));
    }
    void Start() {
        process = std::make_unique<robot::Process>(
            robot::Process::Start(robot::QuoteArgument(folder / L"NL6Update.exe"), folder.Path()));
        window = robot::WaitForWindow(*process, kTitle, kStartMs);
        ASSERT_NE(window, nullptr);
        // Visible is not yet done: the window shows before OK takes the focus,
        // and a test that looked in between failed with other tests running.
        // An answer comes from the message loop, after all of start-up.
        DWORD_PTR answer = 0;
        ASSERT_TRUE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 30000, &answer));
    }
    // Rectangle of a control in the window's client coordinates.
    RECT ClientRect(HWND control) const {
        RECT r;
        GetWindowRect(control, &r);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }

    const std::wstring bin = test::ModuleFolder();
    test::TempFolder folder;
    std::unique_ptr<robot::Process> process;
    HWND window = nullptr;
};

int Px(int twips, int dpi) { return MulDiv(twips, dpi, 1440); }

TEST_F(UpdaterWindow, ShowsCaptionsAndLayoutInPixels) {
    Start();
    const int dpi = ScreenDpi();

    EXPECT_EQ(robot::WindowText(window), kTitle);
    EXPECT_EQ(robot::ClassName(window), L"NL5UPDAT");
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    EXPECT_EQ(style & WS_SYSMENU, 0) << "no control box";
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
    EXPECT_NE(style & WS_THICKFRAME, 0) << "resizable frame";

    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, Px(5772, dpi));
    EXPECT_EQ(client.bottom, Px(3480, dpi));

    RECT frame;
    GetWindowRect(window, &frame);
    EXPECT_NEAR((frame.left + frame.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1) << "centred";
    EXPECT_NEAR((frame.top + frame.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1) << "centred";

    struct Control {
        int id;
        const wchar_t* className;
        const wchar_t* text;
        int left, top, width, height;
        DWORD align;  // SS_ alignment for labels
    };
    const Control controls[] = {
        {IDOK, L"Button", L"OK", 4200, 2520, 1095, 615, 0},
        {101, L"Static", L"Ardeko's NOVA LANTERN", 480, 360, 4815, 375, SS_CENTER},
        {102, L"Static", L"NOVA LANTERN Update Extracted Successfully.", 720, 1080, 4335, 255, SS_CENTER},
        {104, L"Static", L"NL  will now be closed and the new version activated.", 240, 1560, 5415, 495, SS_LEFT},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(robot::Utf8(c.text));
        HWND control = GetDlgItem(window, c.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(robot::WindowText(control), c.text);
        EXPECT_EQ(_wcsicmp(robot::ClassName(control).c_str(), c.className), 0) << robot::Utf8(robot::ClassName(control));
        const RECT r = ClientRect(control);
        EXPECT_EQ(r.left, Px(c.left, dpi));
        EXPECT_EQ(r.top, Px(c.top, dpi));
        EXPECT_EQ(r.right - r.left, Px(c.width, dpi));
        EXPECT_EQ(r.bottom - r.top, Px(c.height, dpi));
        const LONG controlStyle = GetWindowLongW(control, GWL_STYLE);
        if (c.id == IDOK) {
            EXPECT_NE(controlStyle & WS_TABSTOP, 0);
            EXPECT_EQ(controlStyle & BS_TYPEMASK, BS_PUSHBUTTON) << "not marked as the default button";
        } else {
            EXPECT_EQ(controlStyle & WS_TABSTOP, 0) << "labels take no focus";
            EXPECT_EQ(static_cast<DWORD>(controlStyle & SS_TYPEMASK), c.align);
        }
    }

    GUITHREADINFO info{sizeof info};
    ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info));
    EXPECT_EQ(info.hwndFocus, GetDlgItem(window, IDOK)) << "OK has the focus";
}

// Has the window and its controls painted before returning: the paint
// messages are sent to the program and answered.
void PaintNow(HWND window) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

// The pixels of a control as the screen shows them, row by row.
std::vector<RGBQUAD> Capture(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(mem, bitmap);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<RGBQUAD> pixels(static_cast<size_t>(w) * h);
    GetDIBits(mem, bitmap, 0, h, pixels.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// How many pixels of two pictures of one size differ; -1 for two sizes.
int DifferingPixels(const std::vector<RGBQUAD>& a, const std::vector<RGBQUAD>& b) {
    if (a.size() != b.size()) return -1;
    int count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], 3) != 0) ++count;  // the colour, not the unused byte
    return count;
}

// Counts pixels of an exact colour inside a control, read from the screen.
int CountColour(HWND control, COLORREF colour) {
    int count = 0;
    for (const RGBQUAD& p : Capture(control))
        if (RGB(p.rgbRed, p.rgbGreen, p.rgbBlue) == colour) ++count;
    return count;
}

TEST_F(UpdaterWindow, LabelsAreDrawnInTheirColours) {
    Start();
    SetForegroundWindow(window);
    PaintNow(window);
    // The picture of the window that the README shows comes from here.
    robot::SaveScreenshot(bin + L"\\..\\window.bmp");
    const COLORREF blue = RGB(0, 0, 255), red = RGB(255, 0, 0);
    EXPECT_GT(CountColour(GetDlgItem(window, 101), blue), 20) << "Label1 is blue";
    EXPECT_EQ(CountColour(GetDlgItem(window, 101), red), 0);
    EXPECT_GT(CountColour(GetDlgItem(window, 104), red), 20) << "Label4 is red";
    EXPECT_EQ(CountColour(GetDlgItem(window, 104), blue), 0);
    EXPECT_EQ(CountColour(GetDlgItem(window, 102), blue) + CountColour(GetDlgItem(window, 102), red), 0)
        << "Label2 has the default colour";
}

// System colours changed for the whole Wine session, and put back when the
// guard goes, however the test ends.
class ColourScheme {
public:
    explicit ColourScheme(const std::vector<std::pair<int, COLORREF>>& colours) {
        for (const auto& [index, colour] : colours) {
            indexes_.push_back(index);
            saved_.push_back(GetSysColor(index));
            wanted_.push_back(colour);
        }
        applied_ = SetSysColors(static_cast<int>(indexes_.size()), indexes_.data(), wanted_.data()) != FALSE;
    }
    ~ColourScheme() { SetSysColors(static_cast<int>(indexes_.size()), indexes_.data(), saved_.data()); }
    ColourScheme(const ColourScheme&) = delete;
    ColourScheme& operator=(const ColourScheme&) = delete;
    bool Applied() const { return applied_; }

private:
    std::vector<int> indexes_;
    std::vector<COLORREF> saved_;
    std::vector<COLORREF> wanted_;
    bool applied_ = false;
};

TEST_F(UpdaterWindow, Label2TakesTheSchemesButtonTextOthersKeepTheirColours) {
    // Light text on a dark button face, as a high-contrast scheme has it.
    const COLORREF face = RGB(32, 32, 32), text = RGB(255, 255, 0);
    const COLORREF black = RGB(0, 0, 0), blue = RGB(0, 0, 255), red = RGB(255, 0, 0);
    ColourScheme scheme({{COLOR_BTNFACE, face}, {COLOR_BTNTEXT, text}});
    ASSERT_TRUE(scheme.Applied());
    Start();
    PaintNow(window);

    HWND label1 = GetDlgItem(window, 101), label2 = GetDlgItem(window, 102), label4 = GetDlgItem(window, 104);
    EXPECT_GT(CountColour(label2, text), 20) << "Label2 is not in the button-text colour";
    EXPECT_EQ(CountColour(label2, black), 0) << "Label2 is drawn in black";
    EXPECT_GT(CountColour(label2, face), 0) << "Label2 is not on the button face";
    EXPECT_GT(CountColour(label1, blue), 20) << "Label1 stays blue";
    EXPECT_GT(CountColour(label4, red), 20) << "Label4 stays red";
    EXPECT_EQ(CountColour(label1, text) + CountColour(label4, text), 0);
}

TEST_F(UpdaterWindow, EnterAndSpacePressOkEscapeDoesNothing) {
    struct Case {
        robot::Key key;
        const char* name;
        bool runs;
    };
    for (const Case c : {Case{robot::Key::Escape, "Escape", false}, Case{robot::Key::Enter, "Enter", true},
                         Case{robot::Key::Space, "Space", true}}) {
        SCOPED_TRACE(c.name);
        Start();
        // The key goes to the focused control: press it once OK has the focus,
        // which the window gives it as it is activated.
        const HWND ok = GetDlgItem(window, IDOK);
        ASSERT_TRUE(test::WaitUntil([&] { return robot::FocusedControl(window) == ok; }, 10000));
        ASSERT_TRUE(robot::PressKey(window, c.key));
        robot::WatchOptions options;
        options.main_title = kTitle;
        options.quiet_ms = c.runs ? test::kQuietBeforeExitMs : test::kQuietBeforeStopMs;
        options.timeout_ms = test::kRunLimitMs;
        const robot::WatchResult result = robot::WatchMessageBoxes(*process, options);
        if (c.runs) {
            ASSERT_FALSE(result.boxes.empty());
            EXPECT_EQ(result.boxes[0].text, kClosedText);
            EXPECT_EQ(result.ending, robot::Ending::Exited);
        } else {
            EXPECT_TRUE(result.boxes.empty());
            EXPECT_EQ(result.ending, robot::Ending::Stopped);
            process->Terminate();
        }
    }
}

// Height that `text` needs when wrapped to `width` pixels in `font`.
int WrappedHeight(HFONT font, const std::wstring& text, int width) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    RECT r{0, 0, width, 0};
    DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteDC(dc);
    return r.bottom;
}

// The DPI that programs started from now on take as the system's
// (LogPixels), for the whole Wine session, put back when the guard goes,
// however the test ends. The prefix is shared by every test: the value found
// is kept beside it first, so that a run that was killed before it could
// restore it is undone by the next one.
class SystemDpiSetting {
public:
    SystemDpiSetting() {
        opened_ = RegCreateKeyExW(HKEY_CURRENT_CONFIG, L"Software\\Fonts", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                  nullptr, &key_, nullptr) == ERROR_SUCCESS;
        if (!opened_) return;
        DWORD size = sizeof original_;
        if (RegQueryValueExW(key_, kKept, nullptr, nullptr, reinterpret_cast<BYTE*>(&original_), &size) !=
            ERROR_SUCCESS) {
            size = sizeof original_;
            RegQueryValueExW(key_, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&original_), &size);
            RegSetValueExW(key_, kKept, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&original_), sizeof original_);
        }
    }
    ~SystemDpiSetting() {
        if (!opened_) return;
        Set(original_);
        RegDeleteValueW(key_, kKept);
        RegCloseKey(key_);
    }
    SystemDpiSetting(const SystemDpiSetting&) = delete;
    SystemDpiSetting& operator=(const SystemDpiSetting&) = delete;
    bool Opened() const { return opened_; }
    void Set(DWORD dpi) {
        RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
    }

private:
    static constexpr wchar_t kKept[] = L"LogPixels before the DPI test";
    HKEY key_ = nullptr;
    bool opened_ = false;
    DWORD original_ = 96;
};

// Expects the labels' text to fit their rectangles in the fonts they use at
// `dpi`: Label1 and Label4 in bold Arial, Label2 in the system's message font.
void ExpectNoClippedText(HWND window, int dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    LOGFONTW bold{};
    bold.lfHeight = -static_cast<LONG>(std::lround(9.6 * dpi / 72.0));
    bold.lfWeight = FW_BOLD;
    wcscpy(bold.lfFaceName, L"Arial");
    LOGFONTW plain = metrics.lfMessageFont;
    plain.lfHeight = MulDiv(plain.lfHeight, dpi, ScreenDpi());
    HFONT boldFont = CreateFontIndirectW(&bold);
    HFONT plainFont = CreateFontIndirectW(&plain);
    for (const int id : {101, 102, 104}) {
        HWND label = GetDlgItem(window, id);
        RECT r;
        GetWindowRect(label, &r);
        EXPECT_LE(WrappedHeight(id == 102 ? plainFont : boldFont, robot::WindowText(label), r.right - r.left),
                  r.bottom - r.top)
            << "label " << id;
    }
    DeleteObject(boldFont);
    DeleteObject(plainFont);
}

TEST_F(UpdaterWindow, LayoutScalesWithSystemDpiWithoutClippedText) {
    SystemDpiSetting systemDpi;
    ASSERT_TRUE(systemDpi.Opened());
    for (const int dpi : {120, 144, 192}) {
        SCOPED_TRACE(dpi);
        systemDpi.Set(dpi);
        Start();
        RECT client;
        GetClientRect(window, &client);
        EXPECT_EQ(client.right, Px(5772, dpi));
        EXPECT_EQ(client.bottom, Px(3480, dpi));
        const RECT ok = ClientRect(GetDlgItem(window, IDOK));
        EXPECT_EQ(ok.left, Px(4200, dpi));
        EXPECT_EQ(ok.bottom - ok.top, Px(615, dpi));
        ExpectNoClippedText(window, dpi);
        process->Terminate();
    }
}

// GDI objects that a process holds. Wine's GetGuiResources is a stub that
// answers 0: there the entries in use in the process's own GDI handle table
// are counted (Wine's layout: 24 bytes an entry, the object type at byte 14,
// zero when free; the process's PEB points to the table). Null when neither
// answers.
std::optional<int> GdiObjects(HANDLE process) {
    if (const DWORD count = GetGuiResources(process, GR_GDIOBJECTS)) return static_cast<int>(count);
    struct BasicInformation {
        LONG_PTR exitStatus;
        void* peb;
        ULONG_PTR affinity, priority, id, parentId;
    } basic{};
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr || query(process, 0, &basic, sizeof basic, nullptr) != 0) return std::nullopt;
    const size_t tableOffset = sizeof(void*) == 8 ? 0xF8 : 0x94;  // PEB.GdiSharedHandleTable
    void* table = nullptr;
    if (!ReadProcessMemory(process, static_cast<char*>(basic.peb) + tableOffset, &table, sizeof table, nullptr) ||
        table == nullptr)
        return std::nullopt;
    constexpr size_t kEntrySize = 24, kEntries = 0x10000, kTypeOffset = 14;
    std::vector<unsigned char> entries(kEntrySize * kEntries);
    if (!ReadProcessMemory(process, table, entries.data(), entries.size(), nullptr)) return std::nullopt;
    int count = 0;
    for (size_t i = 0; i < kEntries; ++i)
        if (entries[i * kEntrySize + kTypeOffset] != 0) ++count;
    return count;
}

// What Windows sends a per-monitor aware window when it moves to a monitor of
// another scale, or that monitor's scale changes. The suggested rectangle is
// read in the window's own process (the message is not carried between
// processes), so it is written there first. True when the window answered.
bool DeliverDpiChange(HANDLE process, HWND window, int dpi, const RECT& suggested) {
    void* remote = VirtualAllocEx(process, nullptr, sizeof suggested, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (remote == nullptr) return false;
    DWORD_PTR answer = 0;
    const bool delivered = WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr) &&
                           SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                                               reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG, 30000, &answer);
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return delivered;
}

// The controls' ids in the order of the window's children, which is the tab order.
std::vector<int> ChildOrder(HWND window) {
    std::vector<int> ids;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        ids.push_back(GetDlgCtrlID(child));
    return ids;
}

// The window as the screen shows it: its frame, and each control's place in
// the client area and pixels.
struct Look {
    RECT frame;
    std::map<int, RECT> places;
    std::map<int, std::vector<RGBQUAD>> pixels;
};

TEST_F(UpdaterWindow, DpiChangeLaysTheWindowOutAsAFreshStartAtTheNewDpi) {
    SystemDpiSetting systemDpi;
    ASSERT_TRUE(systemDpi.Opened());
    // Read once the window is in front, active and painted: the activation
    // is handled in turn, and its painting makes and frees GDI objects.
    const auto look = [this](const std::wstring& screenshot) {
        SetForegroundWindow(window);
        EXPECT_TRUE(test::WaitUntil(
            [this] {
                GUITHREADINFO gui{sizeof gui};
                return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gui) &&
                       gui.hwndActive == window;
            },
            10000));
        PaintNow(window);
        if (!screenshot.empty()) robot::SaveScreenshot(bin + L"\\..\\" + screenshot);
        Look l;
        GetWindowRect(window, &l.frame);
        for (const int id : {IDOK, 101, 102, 104}) {
            l.places[id] = ClientRect(GetDlgItem(window, id));
            l.pixels[id] = Capture(GetDlgItem(window, id));
        }
        return l;
    };

    struct Change {
        int from, to;
    };
    const Change changes[] = {{96, 144}, {144, 96}, {96, 192}};
    std::map<int, Look> fresh;
    for (const Change& c : changes) {
        for (const int dpi : {c.from, c.to}) {
            if (fresh.count(dpi)) continue;
            systemDpi.Set(dpi);
            Start();
            fresh[dpi] = look(L"window-" + std::to_wstring(dpi) + L"dpi.bmp");
            process->Terminate();
        }
    }

    for (const Change& c : changes) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + " DPI");
        systemDpi.Set(c.from);
        Start();
        const Look before = look(L"");
        const std::optional<int> gdiBefore = GdiObjects(process->Handle());
        ASSERT_TRUE(gdiBefore.has_value());
        ASSERT_GT(*gdiBefore, 0);

        // Where Windows would put it on the other monitor: a frame of the new
        // size, somewhere else than where it was.
        const RECT& was = before.frame;
        const Look& target = fresh[c.to];
        const RECT suggested{was.left - 31, was.top - 17, was.left - 31 + (target.frame.right - target.frame.left),
                             was.top - 17 + (target.frame.bottom - target.frame.top)};
        ASSERT_TRUE(DeliverDpiChange(process->Handle(), window, c.to, suggested));

        const Look changed =
            look(L"window-" + std::to_wstring(c.from) + L"-to-" + std::to_wstring(c.to) + L"dpi.bmp");
        EXPECT_EQ(changed.frame.left, suggested.left) << "takes the suggested rectangle";
        EXPECT_EQ(changed.frame.top, suggested.top);
        EXPECT_EQ(changed.frame.right, suggested.right);
        EXPECT_EQ(changed.frame.bottom, suggested.bottom);
        for (const auto& [id, place] : target.places) {
            SCOPED_TRACE(id);
            const RECT& r = changed.places.at(id);
            EXPECT_NEAR(r.left, place.left, 1);
            EXPECT_NEAR(r.top, place.top, 1);
            EXPECT_NEAR(r.right, place.right, 1);
            EXPECT_NEAR(r.bottom, place.bottom, 1);
            // Same place and size, same fonts: the same picture.
            EXPECT_EQ(DifferingPixels(changed.pixels.at(id), target.pixels.at(id)), 0)
                << "not drawn as a fresh start draws it (-1: another size)";
        }
        ExpectNoClippedText(window, c.to);
        EXPECT_EQ(ChildOrder(window), (std::vector<int>{IDOK, 101, 102, 104})) << "the tab order stays";
        EXPECT_EQ(robot::FocusedControl(window), GetDlgItem(window, IDOK)) << "OK keeps the focus";
        EXPECT_EQ(GdiObjects(process->Handle()), gdiBefore) << "GDI objects (the old fonts?) left behind";
        process->Terminate();
    }
}

// Names, sizes and write times of everything in a folder.
std::map<std::wstring, std::pair<ULONGLONG, ULONGLONG>> Listing(const std::wstring& folder) {
    std::map<std::wstring, std::pair<ULONGLONG, ULONGLONG>> out;
    WIN32_FIND_DATAW d;
    HANDLE f = FindFirstFileW((folder + L"\\*").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return out;
    do {
        const ULONGLONG size = (static_cast<ULONGLONG>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
        const ULONGLONG time =
            (static_cast<ULONGLONG>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
        out[d.cFileName] = {size, time};
    } while (FindNextFileW(f, &d));
    FindClose(f);
    return out;
}

TEST_F(UpdaterWindow, StartingAndClosingTouchesNothing) {
    for (const wchar_t* name : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"})
        ASSERT_TRUE(test::WriteText(folder / name, "staged"));
    ASSERT_TRUE(CopyFileW((bin + L"\\standin.exe").c_str(), (folder / L"NL6.EXE").c_str(), FALSE));
    robot::Process app = robot::Process::Start(
        robot::QuoteArgument(folder / L"NL6.EXE") + L" --record " + robot::QuoteArgument(folder / L"app.log"),
        folder.Path());
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", kStartMs));
    const auto before = Listing(folder.Path());

    Start();
    // Up and answering: whatever its start-up does is done.
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 30000, &answer));
    ASSERT_TRUE(robot::PostClose(window));

    EXPECT_TRUE(process->WaitForExit(30000)) << "closing the window ends the program";
    EXPECT_EQ(process->ExitCode(), std::optional<DWORD>(0));
    EXPECT_EQ(Listing(folder.Path()), before);
    EXPECT_TRUE(app.Running()) << "the main application is left alone";
    EXPECT_THAT(test::ReadText(folder / L"app.log"), ::testing::Not(HasSubstr("close")));
}

}  // namespace
}  // namespace nl
