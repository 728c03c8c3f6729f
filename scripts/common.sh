# Shared by the project's scripts: package set-up, the Wine prefix and the display.
# shellcheck shell=bash

NL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NL_CACHE=${NL_CACHE:-/var/cache/nl6-update}

nl_log() { printf '== %s\n' "$*" >&2; }

# A Linux path as Wine's Z: drive names it. Written here rather than asked of
# winepath, which starts Wine's 32-bit loader: emulated on some kernels, where
# that one call takes more than a minute.
nl_winpath() {
    local path
    path=$(realpath -m "$1")
    printf 'Z:%s' "${path//\//\\}"
}

# Installs what a fresh Debian 12 machine lacks. Does nothing when all is there.
nl_setup_packages() {
    local need_arch=false need_qemu=false
    dpkg --print-foreign-architectures | grep -qx i386 || need_arch=true
    nl_qemu_current || need_qemu=true
    local pkgs=(cmake ninja-build g++ googletest g++-mingw-w64-i686 binutils-mingw-w64-i686
                mingw-w64-i686-dev g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
                wine wine32:i386 wine64 xvfb xauth x11-utils imagemagick
                osslsigncode openssl zip unzip)
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    local what=("${missing[@]}")
    if $need_qemu; then what+=(qemu-user); fi
    if ! $need_arch && [ ${#what[@]} -eq 0 ]; then return 0; fi
    [ "$(id -u)" = 0 ] || { echo "setup needs root to install: ${what[*]}" >&2; return 1; }
    if $need_arch; then dpkg --add-architecture i386; fi
    local qemu_from=()
    if $need_qemu && [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
        # Debian 12's own qemu is 7.2: its backports carry a current one.
        printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
            'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
            >/etc/apt/sources.list.d/nl6-bookworm-backports.sources
        qemu_from=(-t bookworm-backports)
    fi
    nl_log "installing packages, once: about 2 minutes (${what[*]})"
    apt-get update -qq
    [ ${#missing[@]} -eq 0 ] ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    if $need_qemu; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${qemu_from[@]}" qemu-user >/dev/null
        nl_qemu_current || { echo "setup: no qemu-user of 9.1 or later to be had" >&2; return 1; }
    fi
}

# qemu's user-mode emulator runs Wine's 32-bit programs where the kernel does
# not: Debian's qemu-user package carries it, static, from 9.1 on. Debian
# 12's own (7.2, in qemu-user-static) does not keep MAP_FIXED_NOREPLACE, so
# Wine's start finds its address space taken and probes it 64 KB at a time
# (some 130 000 mmap calls): a minute or more each program start, against
# half a second with 10.0.
nl_qemu_current() {
    local version
    version=$(dpkg-query -W -f='${Status} ${Version}' qemu-user 2>/dev/null) || return 1
    [[ $version == "install ok installed "* ]] && [ -x /usr/bin/qemu-i386 ] &&
        dpkg --compare-versions "${version##* }" ge 1:9.1
}

# The binfmt_misc entry that runs i386 Linux programs through qemu's
# user-mode emulator (scripts/emulated registers it too, in a namespace).
NL_QEMU_I386_BINFMT=':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F'

# Wine's 32-bit loader is an i386 Linux program. Some kernels here refuse to
# run those (IA-32 emulation switched off); then qemu's user-mode emulator is
# registered to run them, which makes Wine slower but correct.
nl_setup_i386() {
    local bm=/proc/sys/fs/binfmt_misc
    # An entry made for another emulator (an older qemu: the entry holds the
    # file it was made with, even after an upgrade) is made anew.
    if [ -e "$bm/qemu-i386" ] && ! grep -qx "interpreter /usr/bin/qemu-i386" "$bm/qemu-i386"; then
        nl_log "registering qemu-i386 anew, for the current emulator"
        echo -1 >"$bm/qemu-i386"
    fi
    if /lib/ld-linux.so.2 --version >/dev/null 2>&1; then return 0; fi
    [ -e "$bm/register" ] || mount -t binfmt_misc binfmt_misc "$bm"
    if [ ! -e "$bm/qemu-i386" ]; then
        nl_log "registering qemu-i386 for 32-bit programs (this kernel does not run them): a moment"
        printf '%s' "$NL_QEMU_I386_BINFMT" >"$bm/register"
    fi
    /lib/ld-linux.so.2 --version >/dev/null 2>&1 || { echo "cannot run 32-bit programs on this machine" >&2; return 1; }
}

# The wall time of each part of a command (packages, prefix, builds, ...),
# summed over the calls that make it up, for the summary at its end.
declare -A NL_PART_SECONDS=() NL_PART_NOTES=()
NL_PARTS=()
nl_add_time() {  # nl_add_time PART SECONDS [NOTE]
    [ -n "${NL_PART_SECONDS[$1]+set}" ] || NL_PARTS+=("$1")
    NL_PART_SECONDS[$1]=$((${NL_PART_SECONDS[$1]:-0} + $2))
    [ -z "${3:-}" ] || NL_PART_NOTES[$1]=$3
}

# Runs a command (in this shell: it may set variables) as part of PART.
nl_time() {  # nl_time PART COMMAND...
    local part=$1 started=$SECONDS
    shift
    "$@"
    nl_add_time "$part" $((SECONDS - started))
}

# One line per part with its wall time, and the whole command's.
nl_say_times() {
    local part
    [ ${#NL_PARTS[@]} -gt 0 ] || return 0
    nl_log "where the time went (wall time of each part):"
    for part in "${NL_PARTS[@]}"; do
        printf '   %-9s %4d s%s\n' "$part" "${NL_PART_SECONDS[$part]}" "${NL_PART_NOTES[$part]:+  ${NL_PART_NOTES[$part]}}" >&2
    done
    printf '   %-9s %4d s\n' total "$SECONDS" >&2
}

# Says so before the first build of a preset, which takes a while.
nl_first_build_note() {
    [ -f "$NL_ROOT/build/$1/build.ninja" ] || nl_log "first build of the $1 preset: about ${2:-a minute}"
}

nl_setup() {
    nl_setup_packages
    nl_setup_i386
}

# The process id of the Xvfb that serves display :$1 (from its lock file),
# when it is an Xvfb for that display.
nl_xvfb_pid() {
    local pid
    pid=$(tr -dc '0-9' <"/tmp/.X$1-lock" 2>/dev/null) || return 1
    [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "^Xvfb :$1 " || return 1
    printf '%s\n' "$pid"
}

# Whether the Xvfb at display :$1 is one that these scripts started for a
# prefix under $NL_CACHE (recorded beside it as PREFIX.xvfb), left by an
# interrupted run.
nl_xvfb_is_ours() {
    local pid record
    pid=$(nl_xvfb_pid "$1") || return 1
    for record in "$NL_CACHE"/*.xvfb; do
        [ -f "$record" ] && [ "$(cat "$record")" = ":$1 $pid" ] && return 0
    done
    return 1
}

# A virtual display, unless the caller has one. A lock left by an Xvfb that
# is gone (a stopped session, say) is cleared rather than trusted.
# NL_XVFB_STARTED: "DISPLAY PID" when the display is an Xvfb that these
# scripts started (now, or for this cache by a run that was interrupted),
# empty for a display that was there already: that one is never ended.
nl_display() {
    NL_XVFB_STARTED=
    local n first=${NL_XVFB_DISPLAY:-91}
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        # Ours still when an earlier call in this shell started it.
        n=${DISPLAY#:}
        n=${n%.*}
        if [[ $n =~ ^[0-9]+$ ]] && nl_xvfb_is_ours "$n"; then NL_XVFB_STARTED=":$n $(nl_xvfb_pid "$n")"; fi
        return 0
    fi
    for n in $(seq "$first" $((first + 8))); do
        export DISPLAY=:$n
        if xdpyinfo >/dev/null 2>&1; then
            if nl_xvfb_is_ours "$n"; then NL_XVFB_STARTED=":$n $(nl_xvfb_pid "$n")"; fi
            return 0
        fi
        local lock=/tmp/.X$n-lock
        if [ -e "$lock" ]; then
            local pid
            pid=$(tr -dc '0-9' <"$lock")
            if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then continue; fi
            rm -f "$lock" "/tmp/.X11-unix/X$n"
        fi
        Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
        NL_XVFB_STARTED=":$n $!"
        for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.2; done
    done
    NL_XVFB_STARTED=
    echo "no X display could be started" >&2
    return 1
}

# Notes beside the prefix $1 (as $1.xvfb) which Xvfb these scripts started
# for it, so that the end of the command or scripts/stop can end it. Beside
# it, not in it: written before the prefix is made, and never copied to a lane.
nl_note_display() {
    if [ -n "$NL_XVFB_STARTED" ]; then
        mkdir -p "$(dirname "$1")"
        printf '%s\n' "$NL_XVFB_STARTED" >"$1.xvfb"
    else
        rm -f "$1.xvfb"
    fi
}

# Ends everything of the Wine prefix $1: its wineserver and every Windows
# program on it (Wine's services, its desktop, the desktop keepers, a demo's
# NOVA LANTERN), then the Xvfb that these scripts started for it. Nothing of
# another prefix, and no display that was there already. Adds what it ended
# to NL_ENDED.
NL_ENDED=()
nl_stop_prefix() {
    local prefix=$1 display pid
    if [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1; then
        NL_ENDED+=("$(basename "$prefix")")
        WINEPREFIX=$prefix timeout 10 wineserver -w >/dev/null 2>&1 || true
    fi
    # A second drive letter that tests/win32/second_drive.sh made for a test
    # that was cut off, with the folder it leads to.
    local link target
    for link in "$prefix"/dosdevices/?:; do
        [ -L "$link" ] || continue
        target=$(readlink "$link")
        case $target in /tmp/nl-drive.*) rm -f "$link"; rm -rf "$target" ;; esac
    done
    if [ -f "$prefix.xvfb" ]; then
        read -r display pid <"$prefix.xvfb" || true
        # Only while the process is still that Xvfb: an id can be reused.
        if [ -n "${pid:-}" ] && [ "$(nl_xvfb_pid "${display#:}" 2>/dev/null)" = "$pid" ]; then
            kill "$pid" 2>/dev/null && NL_ENDED+=("Xvfb $display")
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        fi
        rm -f "$prefix.xvfb"
    fi
}

# One line that says what was ended, or that nothing was running.
nl_say_ended() {
    if [ ${#NL_ENDED[@]} -eq 0 ]; then
        nl_log "no Wine or Xvfb of $NL_CACHE was running"
    else
        local list
        list=$(printf '%s, ' "${NL_ENDED[@]}")
        nl_log "ended the Wine servers with their programs (services, desktops, keepers) and the Xvfb servers started for $NL_CACHE: ${list%, }"
    fi
}

# The prefixes this command has used, ended by nl_end_started.
NL_USED_PREFIXES=()

# What a command ends when it ends (an EXIT trap): the prefixes it used and
# the Xvfb servers it started for them.
nl_end_started() {
    local prefix ended pids=() pid
    [ ${#NL_USED_PREFIXES[@]} -gt 0 ] || return 0
    # Side by side: each wineserver takes a second or two to end.
    ended=$(mktemp)
    for prefix in "${NL_USED_PREFIXES[@]}"; do
        (
            NL_ENDED=()
            nl_stop_prefix "$prefix" || true
            [ ${#NL_ENDED[@]} -eq 0 ] || printf '%s\n' "${NL_ENDED[@]}" >>"$ended"
        ) &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || true; done
    mapfile -t -O ${#NL_ENDED[@]} NL_ENDED <"$ended"
    rm -f "$ended"
    nl_say_ended
}

# Makes the calling command end, when it ends for any reason, the Wine
# servers and programs and the Xvfb servers it started.
nl_end_started_on_exit() {
    trap nl_end_started EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
}

# Ends the prefixes under $NL_CACHE, whatever command left them running.
nl_stop_all() {
    local prefix
    local -A seen=()
    for prefix in "$NL_CACHE"/*/ "$NL_CACHE"/*.xvfb; do
        prefix=${prefix%/}
        prefix=${prefix%.xvfb}
        [ -z "${seen[$prefix]:-}" ] || continue
        seen[$prefix]=1
        if [ -f "$prefix/.nl-ready" ] || [ -f "$prefix.xvfb" ]; then nl_stop_prefix "$prefix"; fi
    done
    nl_say_ended
}

# True when this kernel runs 32-bit programs itself (not through qemu).
nl_native_i386() {
    ! grep -q '^enabled' /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null && /lib/ld-linux.so.2 --version >/dev/null 2>&1
}

# A Wine prefix for 32- or 64-bit programs, made once and kept in the cache.
nl_wine() {
    local bits=$1
    export WINEDEBUG=-all
    # Wine names files on disk in the locale's character set: without a UTF-8
    # locale (an empty environment, say) a non-Latin file name cannot exist.
    case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
        *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
        *) export LC_ALL=C.UTF-8 ;;
    esac
    # No Mono or Gecko: nothing here needs them, and their installers would ask.
    export WINEDLLOVERRIDES="mscoree,mshtml=d"
    if [ "$bits" = 64 ]; then
        export WINEARCH=win64 WINEPREFIX=${NL_WINEPREFIX64:-$NL_CACHE/wine64} NL_WINE=/usr/lib/wine/wine64
    else
        export WINEARCH=win32 WINEPREFIX=${NL_WINEPREFIX32:-$NL_CACHE/wine32} NL_WINE=wine
    fi
    nl_display
    NL_USED_PREFIXES+=("$WINEPREFIX")
    nl_note_display "$WINEPREFIX"
    if [ ! -f "$WINEPREFIX/.nl-ready" ]; then
        if [ "$bits" = 64 ] && ! nl_native_i386; then
            # Its 32-bit half is set up by 32-bit programs, emulated here.
            nl_log "making the Wine prefix $WINEPREFIX, once: under a minute (32-bit code is emulated here)"
        else
            nl_log "making the Wine prefix $WINEPREFIX, once: a few seconds"
        fi
        mkdir -p "$(dirname "$WINEPREFIX")"
        rm -rf "$WINEPREFIX"
        "$NL_WINE" wineboot -i >/dev/null 2>&1
        # No window manager under Xvfb: unmanaged windows do not stall on hide.
        "$NL_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
        "$NL_WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
        wineserver -w
        touch "$WINEPREFIX/.nl-ready"
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # Start Wine's own background programs now, detached from our output:
    # started by a test, they would cost it their start and be named as left
    # running after it (cmake/wine-lane.sh); started by a script, they would
    # hold its output open.
    "$NL_WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# The lanes of the prefix (see cmake/wine-lane.sh): copies of it, each with
# its own wineserver and Xvfb, for tests that need the window in front to
# themselves while the rest run. ctest hands them out; their numbers are
# those of cmake/wine-lanes.json. Call after `nl_wine`.
mapfile -t NL_WINE_LANES < <(sed -n 's/.*"id": *"\([0-9]*\)".*/\1/p' "$NL_ROOT/cmake/wine-lanes.json")
nl_wine_lanes() {
    local lane prefix pid pids=()
    # Made once, side by side.
    for lane in "${NL_WINE_LANES[@]}"; do
        prefix=$WINEPREFIX-lane$lane
        [ ! -f "$prefix/.nl-ready" ] || continue
        nl_log "copying the Wine prefix for test lane $lane, once: a few seconds"
        (
            rm -rf "$prefix" "$prefix.tmp"
            # The system folders (about 1.2 GB) are only read: each lane links
            # to the prefix's files instead of copying them. Everything Wine
            # writes (registry, user folders) is a copy of the lane's own.
            shared=(drive_c/windows/system32 drive_c/windows/syswow64 drive_c/windows/winsxs)
            mkdir -p "$prefix.tmp"
            tar -C "$WINEPREFIX" "${shared[@]/#/--exclude=./}" -cf - . | tar -C "$prefix.tmp" -xf -
            for folder in "${shared[@]}"; do
                if [ -d "$WINEPREFIX/$folder" ]; then cp -al "$WINEPREFIX/$folder" "$prefix.tmp/$folder"; fi
            done
            rm -f "$prefix.tmp/.nl-display"
            mv "$prefix.tmp" "$prefix"
        ) &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    pids=()
    for lane in "${NL_WINE_LANES[@]}"; do
        prefix=$WINEPREFIX-lane$lane
        NL_USED_PREFIXES+=("$prefix")
        (
            # Display numbers of their own: the caller's number followed by
            # the lane. One after another, so that two lanes never take the
            # same free number.
            unset DISPLAY
            NL_XVFB_DISPLAY=${NL_XVFB_DISPLAY:-91}$lane
            nl_display
            printf '%s\n' "$DISPLAY" >"$prefix/.nl-display"
            nl_note_display "$prefix"
        )
        # Their servers and Wine's own programs start side by side.
        (
            export WINEPREFIX=$prefix DISPLAY
            DISPLAY=$(cat "$prefix/.nl-display")
            wineserver -p </dev/null >/dev/null 2>&1 || true
            "$NL_WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
        ) &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
}

# Keeps the desktop of the prefix and of each lane in use while tests run
# (tests/robot/desktop_keeper.cpp says why). Safe to call again: a second
# keeper ends at once.
nl_wine_keep_desktop() {
    local keeper=$1 prefix
    for prefix in "$WINEPREFIX" "${NL_WINE_LANES[@]/#/$WINEPREFIX-lane}"; do
        [ -f "$prefix/.nl-ready" ] || continue
        (
            export WINEPREFIX=$prefix
            if [ -f "$prefix/.nl-display" ]; then export DISPLAY; DISPLAY=$(cat "$prefix/.nl-display"); fi
            setsid "$NL_WINE" "$keeper" </dev/null >/dev/null 2>&1 &
        )
    done
}

