"""What a transport's reader thread is doing, seen from outside, for tests that
must act at a given point of its work instead of after a guessed pause."""

import threading
import time


class IterationCounter(threading.Event):
    """A run event that counts how often the reader tests it: once at the top
    of each iteration. The reader keeps its route: it tests whatever event the
    transport holds, and this one stays set until disconnect clears it."""

    def __init__(self, reader):
        super().__init__()
        self.reader = reader
        self.count = 0
        self._changed = threading.Condition()

    def is_set(self):
        if threading.current_thread() is self.reader:
            with self._changed:
                self.count += 1
                self._changed.notify_all()
        return super().is_set()

    def passes(self, count, timeout):
        """Whether the reader begins an iteration after the `count`-th within the timeout."""
        with self._changed:
            return self._changed.wait_for(lambda: self.count > count, timeout)


def count_iterations(transport):
    """Puts an IterationCounter in place of the connected transport's run event."""
    counter = IterationCounter(transport._polling_thread)
    counter.set()
    transport._polling_thread_event = counter
    return counter


# ------------------------------------------------ where a thread waits (Linux)


def _task(thread, name):
    with open(f"/proc/self/task/{thread.native_id}/{name}") as f:
        return f.read()


def _sleeping_in(thread):
    """The number of the system call the thread sleeps in, or None while it runs."""
    state = _task(thread, "stat").rpartition(")")[2].split()[0]
    call = _task(thread, "syscall").split()[0]
    return call if state == "S" and call != "running" else None


def _lock_wait_call():
    """The system call a thread sleeps in while it waits for a lock, as it does for the interpreter's."""
    lock = threading.Lock()
    lock.acquire()
    waiter = threading.Thread(target=lock.acquire, daemon=True)
    waiter.start()
    try:
        deadline = time.monotonic() + 2.0
        while (call := _sleeping_in(waiter)) is None:
            if time.monotonic() > deadline:
                raise AssertionError("a thread waiting for a lock never came to sleep")
            time.sleep(0.001)
        return call
    finally:
        lock.release()
        waiter.join()


def wait_until_blocked_in_a_read(thread, timeout=2.0):
    """Whether the thread comes to sleep in a system call other than a lock's
    wait (so not for the interpreter either) within the timeout: for a reader,
    the wait of its port's read."""
    lock_wait = _lock_wait_call()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if _sleeping_in(thread) not in (None, lock_wait):
            return True
        time.sleep(0.001)
    return False
