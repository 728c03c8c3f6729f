#include "app/user_level_start.h"

#include "platform/failure.h"

namespace nl {
namespace {

bool AsksForAdministrator(const Failure& failure) {
    return failure.SystemCode() == system_code::kElevationRequired;
}

class UserLevelStart {
public:
    UserLevelStart(Platform& platform, const std::wstring& path, bool& shellAtOk)
        : platform_(platform), path_(path), shellAtOk_(shellAtOk) {}

    TaskId Run() {
        elevated_ = platform_.RunsElevated();
        ShellLevel shell = platform_.DesktopShellLevel();
        // Without a shell to tell whose desktop it is, the session's user
        // tells it; in doubt, it is another's.
        bool anotherAccount = shell == ShellLevel::OtherAccount;
        if (shell == ShellLevel::None) {
            anotherAccount = !platform_.SessionUserIsUpdaters();
            // Explorer restarting: its window comes back within seconds, and
            // with it the start as the desktop's user. With no shell from the
            // beginning (a replacement shell, a kiosk) nothing would come.
            if (elevated_ && !anotherAccount && shellAtOk_) {
                if (ShellCameBack()) {
                    shell = platform_.DesktopShellLevel();
                    anotherAccount = shell == ShellLevel::OtherAccount;
                } else {
                    shellAtOk_ = false;
                }
            }
        }
        if ((elevated_ && shell == ShellLevel::User) || anotherAccount) {
            if (shell != ShellLevel::None) {
                try {
                    return platform_.StartProgramUnderShell(path_);
                } catch (const Failure& failure) {
                    // The shell's token would be refused the same way.
                    if (AsksForAdministrator(failure)) return Direct();
                }
                try {
                    return platform_.StartProgramAsShell(path_);
                } catch (const Failure& failure) {
                    if (AsksForAdministrator(failure)) return Direct();
                }
            }
            // Any other start would give the program the rights or the
            // profile of an account that is not the desktop's user's.
            if (anotherAccount) throw MakeFailure(failure_number::kNotStartedAsDesktopUser);
        } else if (!elevated_ || shell == ShellLevel::Elevated) {
            // The desktop's user has the updater's rights.
            return Direct();
        }
        // The same account, elevated, with no way as the desktop's user: its
        // own token without the administrator's rights.
        try {
            return platform_.StartProgramRestricted(path_);
        } catch (const Failure& failure) {
            if (!AsksForAdministrator(failure)) throw;
        }
        return Direct();
    }

private:
    // The start with the updater's own rights. Refused for administrator
    // rights to an updater that lacks them, it goes through the system's
    // prompt, as the shell would start it. Declined there (1223), it is told
    // as the failed start.
    TaskId Direct() {
        try {
            return platform_.StartProgram(path_);
        } catch (const Failure& failure) {
            if (elevated_ || !AsksForAdministrator(failure)) throw;
        }
        return platform_.StartProgramThroughPrompt(path_);
    }

    // Waits, the window answering, for the shell's window to come back.
    bool ShellCameBack() {
        return SeenBefore(platform_, platform_.NowMs() + kShellReturnWaitMs, kShellReturnPollMs,
                          [&] { return platform_.ShellWindowPresent(); });
    }

    Platform& platform_;
    const std::wstring& path_;
    bool& shellAtOk_;
    bool elevated_ = false;
};

}  // namespace

TaskId StartAtUserLevel(Platform& platform, const std::wstring& path, bool& shellAtOk) {
    return UserLevelStart(platform, path, shellAtOk).Run();
}

}  // namespace nl
