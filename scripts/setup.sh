#!/usr/bin/env bash
# Installs the build's packages from Debian when any is missing.
set -euo pipefail
need=()
for p in cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
