"""A backstop behind every test's timeout, a plugin of the suite (see conftest.py).

pytest-timeout's signal method fails an overrunning test once, by raising in
the main thread from a signal handler. That cannot end a test whose main
thread is blocked where no handler runs (a C lock wait, a call holding the
interpreter's lock), nor one whose clean-up after that failure hangs again.
So each test also gets a backstop at its timeout plus MARGIN_S: a thread that
names the test, dumps every thread's stack and ends the run with exit status
1, and behind it faulthandler's watchdog, which needs no interpreter lock, a
few seconds later. Neither goes off while a debugger is in use, as
pytest-timeout's own timer does not.
"""

import faulthandler
import os
import threading

import pytest
import pytest_timeout

MARGIN_S = 10.0  # room for the clean-up that follows a timeout's failure
LAST_RESORT_S = 5.0  # after the backstop, for a process whose threads never get the interpreter

_timer_key = pytest.StashKey()
_stderr_key = pytest.StashKey()


def pytest_addoption(parser):
    parser.addini("timeout_backstop", "seconds past a test's timeout after which the run is ended",
                  default=str(MARGIN_S))


def pytest_configure(config):
    # The terminal's stderr, taken while output is not captured: a test's
    # own stderr goes to a capture file that nobody reads once the run ends.
    config.stash[_stderr_key] = os.dup(2)


def pytest_unconfigure(config):
    fd = config.stash.get(_stderr_key, None)
    if fd is not None:
        os.close(fd)


def _debugging(settings):
    return not settings.disable_debugger_detection and pytest_timeout.is_debugging()


def _end_run(item, settings, after, fd):
    if _debugging(settings):
        return
    os.write(fd, (f"\n+++ {item.nodeid} is still running {after:g} s after its {settings.timeout:g} s timeout:"
                  f" every thread's stack, then the run ends +++\n").encode())
    faulthandler.dump_traceback(fd, all_threads=True)
    os._exit(1)


@pytest.hookimpl(tryfirst=True, optionalhook=True)  # absent when pytest-timeout is turned off
def pytest_timeout_set_timer(item, settings):
    if _debugging(settings):
        return None
    after = float(item.config.getini("timeout_backstop"))
    fd = item.config.stash[_stderr_key]
    timer = threading.Timer(settings.timeout + after, _end_run, (item, settings, after, fd))
    timer.daemon = True
    timer.name = f"timeout backstop {item.nodeid}"
    item.stash[_timer_key] = timer
    timer.start()
    faulthandler.dump_traceback_later(settings.timeout + after + LAST_RESORT_S, exit=True, file=fd)
    return None  # pytest-timeout's own timer is set as well


def _cancel(item):
    timer = item.stash.get(_timer_key, None)
    if timer is not None:
        del item.stash[_timer_key]
        timer.cancel()
        faulthandler.cancel_dump_traceback_later()


@pytest.hookimpl(tryfirst=True, optionalhook=True)  # absent when pytest-timeout is turned off
def pytest_timeout_cancel_timer(item):
    _cancel(item)
    return None


@pytest.hookimpl
def pytest_enter_pdb(config, pdb):
    # pdb.set_trace() inside a test: the backstop must not end the session.
    faulthandler.cancel_dump_traceback_later()
