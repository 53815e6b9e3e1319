#!/usr/bin/env bash
# The main job: installs what is needed, builds and installs the module (into
# .venv where python3 cannot install packages: scripts/python_env.sh), then runs
# the end-to-end example in a temporary folder; its figure goes to example-output/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
source scripts/python_env.sh
use_venv_if_present
# matplotlib draws the example's figure; the module does not need it.
python3 -m pip install --quiet --disable-pip-version-check matplotlib
python3 -m pip install --quiet --disable-pip-version-check .
python3 scripts/example.py
