"""The OpenMP runtime's block time after the module is imported: the module's 5 ms only where the user set
neither the runtime's own block time nor the standard wait policy."""

import os
import subprocess
import sys

import pytest

# Prints the block time of the runtime that the module loaded (found in this process's mappings).
CHILD = """
import ctypes
import _veltrix
with open("/proc/self/maps") as maps:
    runtime = next(line.split()[-1] for line in maps if "/libomp" in line)
print(ctypes.CDLL(runtime).kmp_get_blocktime())
"""

INT_MAX = 2**31 - 1  # the runtime's "spin until work comes"


@pytest.mark.parametrize("settings, block_time", [
    ({}, 5),
    ({"OMP_WAIT_POLICY": "passive"}, 0),
    ({"OMP_WAIT_POLICY": "PASSIVE"}, 0),
    ({"OMP_WAIT_POLICY": "active"}, INT_MAX),
    ({"KMP_BLOCKTIME": "30"}, 30),
    ({"KMP_BLOCKTIME": "30", "OMP_WAIT_POLICY": "passive"}, 30),
], ids=["unset", "passive", "passive, upper case", "active", "block time", "both"])
def test_user_settings_of_the_block_time_stay_in_force(settings, block_time):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "KMP_BLOCKTIME")}
    child = subprocess.run([sys.executable, "-c", CHILD], env=dict(env, **settings), capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) == block_time


def test_runtime_is_the_one_libomp_dev_installs():
    # The loader finds libomp.so.5 in the multiarch library folder, where libomp-dev links its default
    # release's runtime: the module must have been linked against that same file.
    arch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True, check=True).stdout.strip()
    with open("/proc/self/maps") as maps:
        mapped = {os.path.realpath(line.split()[-1]) for line in maps if "/libomp" in line}
    assert mapped == {os.path.realpath(f"/usr/lib/{arch}/libomp.so.5")}
