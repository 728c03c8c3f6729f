#!/usr/bin/env bash
# check_executable.sh on small programs with the updater's resources
# (import_probe.cpp): it must refuse each one that imports a function older
# systems lack, naming it, and each one whose manifest declares another
# execution level than requireAdministrator, or none; and pass the one that
# does neither.
#   check_executable_test.sh CHECK OBJDUMP MACHINE IMPORT_PROBES LEVEL_PROBES
set -euo pipefail
check=$1 objdump=$2 machine=$3 imports=$4 levels=$5

# image | expected: pass or fail | words the check must say
cases=(
    "$imports/import_probe_plain.exe|pass|ok:"
    "$imports/import_probe_SetDefaultDllDirectories.exe|fail|older systems lack: SetDefaultDllDirectories"
    "$imports/import_probe_AddDllDirectory.exe|fail|older systems lack: AddDllDirectory"
    "$imports/import_probe_RemoveDllDirectory.exe|fail|older systems lack: RemoveDllDirectory"
    "$imports/import_probe_GetDpiForWindow.exe|fail|older systems lack: GetDpiForWindow"
    "$levels/level_probe_asInvoker.exe|fail|level=\"asInvoker\" uiAccess=\"false\"/>, not requireAdministrator"
    "$levels/level_probe_highestAvailable.exe|fail|level=\"highestAvailable\" uiAccess=\"false\"/>, not requireAdministrator"
    "$levels/level_probe_none.exe|fail|declares no execution level, not requireAdministrator"
)
# The control: each probe is what it is named for, as embedded.
built_as() {
    local image=$1 name
    name=$(basename "$image" .exe)
    case $name in
    import_probe_plain) return 0 ;;
    import_probe_*)
        "$objdump" -p "$image" | awk -v f="${name#import_probe_}" '$NF == f {found = 1} END {exit !found}' ;;
    level_probe_none)
        ! LC_ALL=C grep -aq 'requestedExecutionLevel' "$image" && LC_ALL=C grep -aq '</assembly>' "$image" ;;
    level_probe_*)
        LC_ALL=C grep -aqF "<requestedExecutionLevel level=\"${name#level_probe_}\"" "$image" ;;
    esac
}
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r image expected words <<<"$c"
    if ! built_as "$image"; then
        echo "WRONG: $(basename "$image") is not built as its name says" >&2
        failed=1
        continue
    fi
    if said=$(bash "$check" "$image" "$objdump" "$machine" 2>&1); then outcome=pass; else outcome=fail; fi
    if [ "$outcome" = "$expected" ] && grep -qF -- "$words" <<<"$said"; then
        echo "ok: $(basename "$image"): $(tail -n 1 <<<"$said")"
    else
        echo "WRONG: $(basename "$image"): expected to $expected saying \"$words\", did $outcome: $said" >&2
        failed=1
    fi
done
exit $failed
