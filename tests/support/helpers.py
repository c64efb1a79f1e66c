"""Small helpers shared by the tests."""

import struct
import threading
import time


def f32(*values):
    """Little-endian single-precision bytes of the values, as a list."""
    return list(struct.pack(f"<{len(values)}f", *values))


def h(text):
    """Bytes from hex text with spaces, as frames are written in the tests."""
    return bytes.fromhex(text)


def wait_until(predicate, timeout=2.0):
    """Poll the predicate until it is true or the deadline passes; its last answer."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


class FailingExitLock:
    """A lock whose __exit__ releases it and then raises."""

    def __init__(self):
        self.lock = threading.Lock()

    def __enter__(self):
        self.lock.acquire()

    def __exit__(self, *exc):
        self.lock.release()
        raise RuntimeError("exit failed")
