# Sourced by the set-up scripts, from the checkout's root: chooses the Python they build, run and
# test with. A virtual environment in .venv, once it exists, is that Python; otherwise python3 from
# PATH, when it can install packages. Debian's own python3 cannot (no pip, and with python3-pip
# pip refuses to install outside a virtual environment), so install_deps.sh then makes .venv.

venv_dir="$(pwd)/.venv"

# Whether the python3 on PATH installs packages: pip present, and not a system Python marked as
# externally managed (PEP 668), unless it is itself a virtual environment.
python_installs_packages() {
    python3 - <<'EOF' >/dev/null 2>&1
import importlib.util, os, sys, sysconfig
in_venv = sys.prefix != sys.base_prefix
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if importlib.util.find_spec("pip") and (in_venv or not managed) else 1)
EOF
}

# Puts .venv first on PATH when it holds a Python, so that every python3 below is its own.
use_venv_if_present() {
    if [ -x "$venv_dir/bin/python3" ]; then
        export VIRTUAL_ENV="$venv_dir"
        export PATH="$venv_dir/bin:$PATH"
        hash -r
    fi
}
