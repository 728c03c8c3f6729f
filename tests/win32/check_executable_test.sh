#!/usr/bin/env bash
# check_executable.sh on small programs (import_probe.cpp): it must refuse
# each one that imports a function older systems lack, naming it, and pass
# the one that imports none.
#   check_executable_test.sh CHECK OBJDUMP MACHINE PROBES_FOLDER
set -euo pipefail
check=$1 objdump=$2 machine=$3 probes=$4

# probe | expected: pass or fail | words the check must say
cases=(
    "plain|pass|ok:"
    "SetDefaultDllDirectories|fail|older systems lack: SetDefaultDllDirectories"
    "AddDllDirectory|fail|older systems lack: AddDllDirectory"
    "RemoveDllDirectory|fail|older systems lack: RemoveDllDirectory"
    "GetDpiForWindow|fail|older systems lack: GetDpiForWindow"
)
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r probe expected words <<<"$c"
    image=$probes/import_probe_$probe.exe
    # The control: the probe imports what it is named for.
    if [ "$probe" != plain ] && ! "$objdump" -p "$image" | awk -v f="$probe" '$NF == f {found = 1} END {exit !found}'; then
        echo "WRONG: probe $probe does not import $probe" >&2
        failed=1
        continue
    fi
    if said=$(bash "$check" "$image" "$objdump" "$machine" 2>&1); then outcome=pass; else outcome=fail; fi
    if [ "$outcome" = "$expected" ] && grep -qF -- "$words" <<<"$said"; then
        echo "ok: $probe: $(tail -n 1 <<<"$said")"
    else
        echo "WRONG: $probe: expected to $expected saying \"$words\", did $outcome: $said" >&2
        failed=1
    fi
done
exit $failed
