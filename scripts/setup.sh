#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Quick when everything is already there: apt runs only for what is missing.
set -euo pipefail
packages=(
  cmake g++ make pkg-config git
  libgtest-dev libgmock-dev googletest
  libzstd-dev zstd libssl-dev openssl libxxhash-dev libcurl4-openssl-dev
  libexpected-dev libutf8proc-dev
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  tar python3
  passwd util-linux
  e2fsprogs mount
  bsdiff curl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
