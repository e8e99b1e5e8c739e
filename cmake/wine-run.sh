#!/usr/bin/env bash
# Runs a Windows test program under Wine: wine-run.sh PREFIX PROGRAM [ARG...]
# PREFIX is a 32-bit Wine prefix of the build's own, created on first use.
#
# The first Wine process of a server session starts helper processes
# (services.exe, explorer.exe, ...) that outlive it and inherit its standard
# handles, so whoever reads its output (ctest) would wait for them. A
# persistent server is started, and the prefix booted, with all output sent
# to /dev/null before the program runs; later calls find both in place.
# scripts/test ends the server with `wineserver -k`.
# Windows programs end lines in CR LF; the CRs are dropped, so ctest and test
# discovery read plain lines.
set -uo pipefail

prefix=$1
shift
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all
# No .NET or HTML engine: the prefix boots without offering to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export HOME=${HOME:-$prefix}

mkdir -p "$prefix"
# Serialised between parallel tests; the lock's descriptor is closed for the
# Wine processes, or the helpers would hold the lock for ever.
(
  flock 9
  if wineserver -p </dev/null >/dev/null 2>&1 9>&- || [ ! -f "$prefix/system.reg" ]; then
    wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"

wine "$@" | tr -d '\r'
exit "${PIPESTATUS[0]}"
