#!/usr/bin/env bash
# Installs the build's packages from Debian when any is missing. `setup.sh windows` installs the Windows
# cross compiler and wine instead, and fails, saying so, when they cannot be had.
set -euo pipefail
case "${1:-}" in
  -h | --help)
    cat <<'TEXT'
usage: scripts/setup.sh [windows]

Installs, with apt-get (as root or with sudo), the Debian packages the build needs when any is missing:
cmake, ninja-build, g++, GoogleTest and Google Benchmark, tshark, pkg-config and libmbim. With "windows":
the mingw-w64 cross compiler and wine for scripts/windows.sh. Exits 1 when they cannot be installed.
TEXT
    exit 0 ;;
  windows) want=(g++-mingw-w64-x86-64-posix wine64 wine) ;;
  "") want=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev tshark
      pkg-config libmbim-glib-dev) ;;
  *) echo "setup.sh: unknown package set '$1'" >&2; exit 2 ;;
esac
need=()
for p in "${want[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null; }; then
    echo "setup.sh: cannot install ${need[*]}" >&2
    exit 1
  fi
fi
