#!/usr/bin/env bash
# Installs the Debian packages that building and testing patchclass needs,
# only those that are missing. Runs apt-get through sudo when not root.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(build-essential cmake pkg-config libeigen3-dev libpng-dev zlib1g-dev
          libgtest-dev googletest libbenchmark-dev libcli11-dev
          libopenblas-dev libjpeg-dev libtiff-dev
          python3 python3-numpy python3-pil python3-setuptools python3-wheel python3-venv
          python3-dask python3-distributed python3-tifffile python3-zarr "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: missing packages (${missing[*]}) and not root; install them or run as root" >&2
    exit 1
  fi
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
