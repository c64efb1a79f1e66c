"""A program that ends while a callback or one of its threads runs in the library ends cleanly: exit status
0, within a deadline, nothing on stderr, under the debug allocator and without it
(support/exit_scenes.py has the scenes). Threads that the finalising interpreter would end inside the
library stay where they are instead, also inside the finaliser of what the library lets go of (a
replaced callback, a callback's result), inside a call made through pybind11, past a slow look-up or
store of the caller's, and past a slow iteration or conversion of what the library reads back; once the
library's exit hook has begun a blocking request inside a callback ends as its timeout would, and no
request is sent, nor does a polling thread spin; a finaliser at teardown does not wait for good on a
lock that such a thread holds, and applies the registrations that such a thread's callback queued, with
those that applying them asks for."""

import subprocess
import sys
import tempfile

import pytest

from support.teardown import TESTS, child_env

DEADLINE = 20  # seconds; the slowest scene ends in about 3

pytestmark = pytest.mark.timeout(4 * DEADLINE)

SCENES = {
    # scene: what it prints after "ending", as the interpreter finalises
    "blocking-request": ["request ended: {} within the exit hook's wait: True"],
    "sleeping-callback": ["slow finaliser done"],
    "callback-never-returns": [],
    "daemon-registrations": [],
    "held-send-lock": ["stop within bound: True"],
    # a lock found held for good is not waited for again
    "held-send-lock-five-stops": ["stop ended within the whole bound: True"] * 5,
    # what the table's store of the queued 41 asks for is applied as well
    "queued-registration": ["registered at teardown: [41, 42, 43]"],
    "one-shot-handler": ["slow finaliser done"],
    "replaced-handler": ["slow finaliser done"],
    "feedback-result": ["slow finaliser done"],
    "virtual-feedback-result": ["slow finaliser done"],
    "sleeping-logger": ["slow finaliser done"],
    "sleeping-table": ["slow finaliser done"],
    "virtual-sleeping-logger": ["slow finaliser done"],
    "sleeping-address": ["slow finaliser done"],
    # a daemon thread inside slow code of an object the library reads back and iterates or converts
    "virtual-sleeping-gains": ["slow finaliser done"],
    "virtual-sleeping-flags": ["slow finaliser done"],
    "virtual-sleeping-turn": ["slow finaliser done"],
    "virtual-sleeping-model": ["slow finaliser done"],
    "virtual-sleeping-wrapper": ["slow finaliser done"],
    "sleeping-parameter": ["slow finaliser done"],
    "polling-thread": ["few requests after the exit began: True", "few timeouts logged after the exit began: True",
                       "no busy loop after the exit began: True"],
}


def run_scene(scene, allocator):
    command = [sys.executable, "-m", "support.exit_scenes", scene]
    # A scene that ends without disconnect() leaves its twin's private copy behind, as any such program
    # does: in a temporary directory of its own, gone with the run.
    with tempfile.TemporaryDirectory(prefix="exit-scene-") as own_tmp:
        return subprocess.run(command, cwd=TESTS, env=dict(child_env(allocator), TMPDIR=own_tmp),
                              capture_output=True, text=True, errors="replace", timeout=DEADLINE)


@pytest.mark.parametrize("allocator", ["debug", "default"])
@pytest.mark.parametrize("scene", SCENES)
def test_a_program_ends_cleanly_around_what_still_runs(scene, allocator):
    done = run_scene(scene, allocator)
    assert (done.returncode, done.stderr, done.stdout.splitlines()) == (0, "", ["ending", *SCENES[scene]])
