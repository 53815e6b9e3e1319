#!/usr/bin/env bash
# The main job: installs what is needed, builds and installs the module, then
# runs the end-to-end example in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
python3 -m pip install --quiet --disable-pip-version-check .
python3 scripts/example.py
