"""Seeded chaos of registration changes on two or three buses at once
(support/registration_chaos.py): readers whose callbacks change registrations
on every bus, plain threads beside them, finalisers that register, callbacks
that raise. Each batch of seeds runs in a child interpreter under the debug
allocator, so a hang or a crash fails the test with the child's output.

Programs that end in the midst of such chaos (an actuator on each bus, see
the module's --exit mode) run one per child, every other one under the
debug allocator: each must end with exit status 0, in time, and with nothing
on stderr.

TWX_REGISTRATION_CHAOS_SEEDS sets how many seeds run (24 by default), and
TWX_REGISTRATION_CHAOS_EXIT_SEEDS how many programs end in chaos (16), for a
longer sweep."""

import concurrent.futures
import os
import subprocess
import sys

import pytest

from support.teardown import TESTS, child_env

SEEDS = int(os.environ.get("TWX_REGISTRATION_CHAOS_SEEDS", "24"))
EXIT_SEEDS = int(os.environ.get("TWX_REGISTRATION_CHAOS_EXIT_SEEDS", "16"))
EXIT_TIMEOUT = 30  # seconds; the child prints every stack and ends itself after 20
BATCH = 8  # seeds per child
CHILD_TIMEOUT = 60 + 2 * BATCH  # seconds; a hang ends its child after 5 s with the stacks

pytestmark = pytest.mark.timeout(120 + 2 * SEEDS + 2 * EXIT_SEEDS)


def _run(batch):
    """Runs one batch of seeds in a child: its exit code ("timeout" if it had to be killed) and output."""
    first, count = batch
    env = child_env("debug")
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


def _run_exit(seed):
    """Runs a program that ends in chaos: its exit code ("timeout" if it had to be killed), stdout and
    stderr."""
    command = [sys.executable, "-m", "support.registration_chaos", "--exit", str(seed)]
    try:
        done = subprocess.run(command, cwd=TESTS, env=child_env("debug" if seed % 2 else "default"),
                              capture_output=True, text=True, errors="replace", timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        return "timeout", "", str(e.stderr or "")
    return done.returncode, done.stdout, done.stderr


def test_programs_that_end_in_the_midst_of_registration_changes_end_cleanly():
    seeds = range(1, EXIT_SEEDS + 1)
    with concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
        results = list(pool.map(_run_exit, seeds))
    failed = [f"seed {seed}: exit {code}\n{out[-1000:]}{err[-4000:]}"
              for seed, (code, out, err) in zip(seeds, results)
              if (code, err, out) != (0, "", f"ending {seed}\n")]
    assert not failed, "\n".join(failed)
