"""Seeded chaos of registration changes on two or three buses at once
(support/registration_chaos.py): readers whose callbacks change registrations
on every bus, plain threads beside them, finalisers that register, callbacks
that raise. Each batch of seeds runs in a child interpreter under the debug
allocator, so a hang or a crash fails the test with the child's output.

TWX_REGISTRATION_CHAOS_SEEDS sets how many seeds run (24 by default), for a
longer sweep."""

import concurrent.futures
import os
import subprocess
import sys

import pytest

import twx_api

TESTS = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(twx_api.__file__)))
SEEDS = int(os.environ.get("TWX_REGISTRATION_CHAOS_SEEDS", "24"))
BATCH = 8  # seeds per child
CHILD_TIMEOUT = 60 + 2 * BATCH  # seconds; a hang ends its child after 5 s with the stacks

pytestmark = pytest.mark.timeout(120 + 2 * SEEDS)


def _run(batch):
    """Runs one batch of seeds in a child: its exit code ("timeout" if it had to be killed) and output."""
    first, count = batch
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT, TESTS])
    command = [sys.executable, "-m", "support.registration_chaos", str(first), str(count)]
    try:
        done = subprocess.run(command, cwd=TESTS, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        out = e.output or b""  # bytes whatever `text` says
        return "timeout", out.decode(errors="replace") if isinstance(out, bytes) else out
    return done.returncode, done.stdout


def test_registration_changes_on_every_bus_never_hang_nor_get_lost():
    batches = [(first, min(BATCH, SEEDS + 1 - first)) for first in range(1, SEEDS + 1, BATCH)]
    with concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
        results = list(pool.map(_run, batches))
    failed = []
    for (first, count), (code, out) in zip(batches, results):
        held = [line for line in out.splitlines() if line.startswith("ok ")]
        if code != 0 or len(held) != count:
            failed.append(f"seeds {first}..{first + count - 1}: exit {code}\n{out[-4000:]}")
    assert not failed, "\n".join(failed)
