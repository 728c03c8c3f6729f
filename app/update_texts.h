#pragma once

// Every text the update sequence shows or searches for, word for word.
namespace nl::texts {

inline constexpr wchar_t kMainWindowTitle[] = L"Ardeko's NOVA LANTERN ";  // trailing blank
inline constexpr wchar_t kApplicationTitle[] = L"Ardeko's NOVA LANTERN";
inline constexpr wchar_t kMessageTitle[] = L"NOVA LANTERN";

inline constexpr wchar_t kStillRunning[] =
    L"Error: NOVA LANTERN still exists.  Can not complete the update.  Will try one more time.";
inline constexpr wchar_t kClosed[] =
    L"Old version of NOVA LANTERN successfully closed.\r\n\r\nThe new version will now be activated.";
inline constexpr wchar_t kManualClose[] =
    L"NOVA LANTERN was not successfully closed to apply the update.\r"
    L"To finish the update by hand:\r"
    L"   1.  Select NOVA LANTERN from the Task Bar \r"
    L"   2.  Close NOVA LANTERN\r"
    L"   3.  Click OK again.";
inline constexpr wchar_t kPleaseWait[] = L"Please wait a few seconds and press OK again.";
inline constexpr wchar_t kErrorPrefix[] = L"Update NOVA LANTERN Error: ";
inline constexpr wchar_t kErrorNumber[] = L" Error Number: ";

}  // namespace nl::texts
