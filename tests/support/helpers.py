"""Small helpers shared by the tests."""

import struct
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
