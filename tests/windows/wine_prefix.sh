#!/usr/bin/env bash
# The Wine prefix the Windows suite runs in: `setup` creates it on first use
# and keeps a wine server running for the whole run (each test program then
# starts in a fraction of a second); `cleanup` stops that server.
#
# The prefix's roaming application-data folder follows the variable
# QM_WINE_PROFILE, which every test sets: a profile folder of the test's
# own, as a redirected profile would be.
set -euo pipefail
: "${WINEPREFIX:?}"
export WINEDEBUG=-all
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine)"
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server="$(command -v wineserver)"

# Ends the prefix's server, if one runs, and waits until it has.
stop_server() {
  "$server" -k 2>/dev/null || true
  "$server" -w 2>/dev/null || true
}

case "${1:-}" in
  setup)
    if [ ! -f "$WINEPREFIX/.quillmere-ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      "$server" -w
      "$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
        /v AppData /t REG_EXPAND_SZ /d '%QM_WINE_PROFILE%\AppData\Roaming' /f >/dev/null
      "$server" -w
      touch "$WINEPREFIX/.quillmere-ready"
    fi
    # Persistent until `cleanup`, so first a server that would end by
    # itself goes. The server puts itself in the background once it
    # listens; without our streams, so CTest does not wait for it.
    stop_server
    "$server" -p </dev/null >/dev/null 2>&1
    # The first program of a session starts Wine's background services,
    # which keep the standard streams they inherit open: let them inherit
    # none of a test's.
    "$wine" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  cleanup)
    stop_server
    ;;
  *)
    echo "usage: wine_prefix.sh setup|cleanup" >&2
    exit 2
    ;;
esac
