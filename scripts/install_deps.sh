#!/usr/bin/env bash
# Installs the system and Python packages that the build, the example and the
# tests need, into the Python that scripts/python_env.sh chooses: python3 from
# PATH when it can install packages, otherwise a virtual environment in .venv,
# made here on the first run and reused after. Safe to run again: it installs
# only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python_env.sh
use_venv_if_present

apt_packages=(gcc g++ pkg-config libhdf5-dev libdeflate-dev gemmi-dev libgtest-dev libomp-dev)
make_venv=0
if ! python_installs_packages; then
    make_venv=1
    apt_packages+=(python3-venv)
fi
# The module is built against the chosen Python's headers; a Python of the system's keeps them
# in python3-dev.
python_include=$(python3 -c 'import sysconfig; print(sysconfig.get_path("include"))')
if [ ! -f "$python_include/Python.h" ] && [[ "$python_include" == /usr/include/* ]]; then
    apt_packages+=(python3-dev)
fi

if ! dpkg -s "${apt_packages[@]}" >/dev/null 2>&1; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${apt_packages[@]}"
fi

if [ "$make_venv" -eq 1 ]; then
    echo "python3 ($(command -v python3)) cannot install packages: installing into a virtual environment in $venv_dir"
    # --clear: a .venv that an interrupted run left without pip is made anew.
    python3 -m venv --clear "$venv_dir"
    use_venv_if_present
fi

python3 -m pip install --quiet --disable-pip-version-check -r scripts/requirements.txt
