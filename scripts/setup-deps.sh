#!/usr/bin/env bash
# Installs the Debian packages the build needs (64-bit and the 32-bit
# multiarch set for the user-space side). Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS64="build-essential cmake g++ googletest libgtest-dev libgmock-dev libbenchmark-dev
        zlib1g-dev libminizip-dev libtinyxml2-dev libjsoncpp-dev libiniparser-dev uuid-dev
        g++-multilib libc6-dev-i386 binutils python3 libabsl-dev
        libiscsi-bin libnbd-bin nbdkit fio sg3-utils libxml2-utils"
PKGS32="zlib1g-dev:i386 uuid-dev:i386 libminizip-dev:i386 libiniparser-dev:i386 libtinyxml2-dev:i386 libjsoncpp-dev:i386"

missing=()
for p in $PKGS64 $PKGS32; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
