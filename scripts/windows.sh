#!/usr/bin/env bash
# The Windows side of CI: the Tarvex image compiled (syntax only) for 64-bit Windows (LLP64) against the seam, and
# quarngnss.exe cross-built and run under wine, its output compared with the Linux build's (CRLF allowed).
# Needs the Linux build of the default preset (scripts/test.sh).
set -euo pipefail
case "${1:-}" in
  -h | --help)
    cat <<'TEXT'
usage: scripts/windows.sh

The Windows checks of CI, after the default build (scripts/test.sh):
  1. CcciIpcLib and driver are compiled for 64-bit Windows (LLP64: a 32-bit long) with mingw-w64, syntax
     and warnings only (-fsyntax-only -Wall -Wextra -Werror): nothing is linked or run;
  2. quarngnss.exe is cross-built (the windows preset) and run under wine, each case's output and exit code
     compared with the Linux build's on a receiver script that plays what wine offers (no GNSS device);
  3. the same tool cross-built over the Win32 and GNSS driver models (quarngnss_modelled.exe) runs sessions,
     a geofence and queries under wine against a modelled receiver, compared with the Linux build on the
     same receiver script.
Installs the cross compiler and wine first (scripts/setup.sh windows). Exits 1 when a check fails.
TEXT
    exit 0 ;;
  "") ;;
  *) echo "windows.sh: takes no arguments (see --help)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh windows
for tool in x86_64-w64-mingw32-g++-posix wine; do
  command -v "$tool" >/dev/null || { echo "windows: $tool is missing after the install" >&2; exit 1; }
done

# 1. The image as a Windows compiler sees it: a 32-bit long, 64-bit size_t and Windows' printf checking.
start=$(date +%s)
inc=()
for d in platform/include $(find CcciIpcLib driver -name '*.h' -printf '%h\n' | sort -u); do inc+=("-I$d"); done
find CcciIpcLib driver -name '*.cpp' -print0 |
  xargs -0 -n 4 -P "$(nproc)" x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Werror \
    -fno-exceptions -fno-rtti "${inc[@]}"
echo "windows: CcciIpcLib and driver compile for LLP64 ($(($(date +%s) - start)) s)"

# 2. quarngnss.exe.
cmake --preset windows >/dev/null
cmake --build --preset windows
exe=$root/build/windows/tool/quarngnss.exe
linux=$root/build/default/tool/quarngnss
[ -x "$linux" ] || { echo "windows: $linux is missing: run scripts/test.sh first" >&2; exit 1; }

# 3. The cases: a name, the Linux build's receiver script, and the arguments. Wine has no GNSS device and its
# configuration manager fails the interface-list query, which cm_fail plays on the Linux side.
cases=(
  "usage|nodevice|help"
  "usage_noargs|nodevice|"
  "legacy_get|nodevice|-get"
  "legacy_clrass|nodevice|-clrass eph"
  "legacy_opmode|nodevice|-opmode MSA"
  "legacy_nmea|nodevice|-nmea on"
  "legacy_suplver|nodevice|-suplver auto"
  "legacy_hslp|nodevice|-hslp host"
  "legacy_cert|nodevice|-cert name"
  "legacy_singleshot|nodevice|-singleshot 10 60 NMEA"
  "legacy_periodic|nodevice|-periodic 10"
  "parse_cert|nodevice|parse_cert=30820122300D06092A864886F70D01010105000382010F003082010A0282010100C0FFEE"
  "parse_cert_empty|nodevice|parse_cert="
  "no_device|cm_fail|posmode=msa"
)
# 4. The cases of the modelled tool: a receiver script (file: a file of the tree) and the arguments.
walk=file:platform/gnss/receivers/walk.txt
fence='geofence_id 7\ntracking after=2 status=0\nalert after=4 state=1 lat=48.858400 lon=2.294500 acc=5\n'
fence+='alert after=12 state=2 lat=48.860000 lon=2.296000 acc=5\nkey at=14 x'
modelled=(
  "session_single|$walk|session=single:10:60:3"
  "session_periodic|$walk|session=periodic:10:1:60"
  "geofence_add|$fence|geofence=add:1:1:48.8584:2.2945:100"
  "query_chipinfo|$walk|info=chipinfo"
  "query_devcap|$walk|info=devcap"
)
work=$root/build/windows/wine-cases
rm -rf "$work" && mkdir -p "$work/linux" "$work/windows"
bat=$work/cases.cmd
printf '@echo off\r\n' >"$bat"
for c in "${cases[@]}"; do
  IFS='|' read -r name script args <<<"$c"
  printf '%s\n' "$script" >"$work/linux/$name.script"
  # shellcheck disable=SC2086 # the arguments are words
  QUARNGNSS_CONSOLE=plain QUARNGNSS_RECEIVER="$work/linux/$name.script" "$linux" $args \
    </dev/null >"$work/linux/$name.out" 2>&1 && echo 0 >"$work/linux/$name.rc" || echo $? >"$work/linux/$name.rc"
  printf 'quarngnss.exe %s <NUL >windows\\%s.out 2>&1\r\necho %%ERRORLEVEL%%>windows\\%s.rc\r\n' \
    "$args" "$name" "$name" >>"$bat"
done
printf 'set QUARNGNSS_CONSOLE=plain\r\n' >>"$bat"
for c in "${modelled[@]}"; do
  IFS='|' read -r name script args <<<"$c"
  case "$script" in
    file:*) cp "${script#file:}" "$work/linux/$name.script" ;;
    *) printf '%b\n' "$script" >"$work/linux/$name.script" ;;
  esac
  cp "$work/linux/$name.script" "$work/$name.script"
  # shellcheck disable=SC2086 # the arguments are words
  QUARNGNSS_CONSOLE=plain QUARNGNSS_RECEIVER="$work/linux/$name.script" "$linux" $args \
    </dev/null >"$work/linux/$name.out" 2>&1 && echo 0 >"$work/linux/$name.rc" || echo $? >"$work/linux/$name.rc"
  printf 'set QUARNGNSS_RECEIVER=%s.script\r\nquarngnss_modelled.exe %s <NUL >windows\\%s.out 2>&1\r\necho %%ERRORLEVEL%%>windows\\%s.rc\r\n' \
    "$name" "$args" "$name" "$name" >>"$bat"
done
cases+=("${modelled[@]}")
cp "$exe" "$root/build/windows/tool/quarngnss_modelled.exe" "$work/"

# One wine start for all cases: its first start (creating the prefix) takes about 10 s.
start=$(date +%s)
export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all
(cd "$work" && wine cmd /c cases.cmd </dev/null >"$work/wine.log" 2>&1) || {
  echo "windows: wine failed:" >&2; cat "$work/wine.log" >&2; exit 1; }
wineserver -k 2>/dev/null || true
echo "windows: ${#cases[@]} cases under wine ($(($(date +%s) - start)) s)"

failed=0
for c in "${cases[@]}"; do
  name=${c%%|*}
  for kind in out rc; do
    if ! diff -u "$work/linux/$name.$kind" <(sed 's/\r$//' "$work/windows/$name.$kind" 2>/dev/null) \
      >"$work/$name.$kind.diff"; then
      echo "windows: $name: the Windows build's $kind differs from the Linux build's:" >&2
      cat "$work/$name.$kind.diff" >&2
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] || exit 1
echo "windows: quarngnss.exe and quarngnss_modelled.exe under wine match the Linux build"
