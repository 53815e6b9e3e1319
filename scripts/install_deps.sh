#!/usr/bin/env bash
# Installs the system and Python packages that the build, the example and the
# tests need. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(libhdf5-dev libdeflate-dev pkg-config gemmi-dev libgtest-dev libomp-dev)
if ! dpkg -s "${apt_packages[@]}" >/dev/null 2>&1; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y "${apt_packages[@]}"
fi

python3 -m pip install --quiet --disable-pip-version-check -r scripts/requirements.txt
