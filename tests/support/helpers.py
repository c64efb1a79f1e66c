"""Small helpers shared by the tests."""

import os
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


def forked_status(pid, timeout=5.0):
    """The exit status of a forked child, or "stuck" (the child killed) when it has not ended by the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(code)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "stuck"


class TableThatWaits(dict):
    """A callback table whose store of `address` sets `inside` and waits (at most 10 s) for `release`:
    the storing thread meanwhile holds the transport's lock."""

    def __init__(self, contents, address, inside, release):
        super().__init__(contents)
        self.waits_at, self.inside, self.release = address, inside, release

    def __setitem__(self, address, callback):
        if address == self.waits_at:
            self.inside.set()
            self.release.wait(10)
        super().__setitem__(address, callback)


class ChainedTable(dict):
    """A callback table whose store of address 41 registers address 42 on its transport."""

    def __init__(self, transport, entries):
        super().__init__(entries)
        self.transport = transport

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        if key == 41:
            self.transport.set_callback(42, print)


def busy_for(seconds):
    """Keeps the interpreter busy for `seconds`, as a callback that works does."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def send_every_ms(adapter, address, stop):
    """Sends a one-byte frame to `address` once a millisecond, paced, until `stop` is set."""
    due = time.perf_counter()
    while not stop.is_set():
        adapter.send(address, [1])
        due += 0.001
        time.sleep(max(0.0, due - time.perf_counter()))


class FailingExitLock:
    """A lock whose __exit__ releases it and then raises."""

    def __init__(self):
        self.lock = threading.Lock()

    def __enter__(self):
        self.lock.acquire()

    def __exit__(self, *exc):
        self.lock.release()
        raise RuntimeError("exit failed")


def _name_hash(member):
    return hash(member._name_)


def _other_hash(member):
    return hash(member._value_) * 7 + 3


def hash_patches(items):
    """Ways to change what a member of the enumeration `items` hashes to (or
    how its hash is reached), by name, each a function of monkeypatch: for
    code that takes the members' hashes once."""
    return {
        "enum's own hash": lambda mp: None,
        "class hash patched, same values": lambda mp: mp.setattr(items, "__hash__", _name_hash),
        "class hash patched, other values": lambda mp: mp.setattr(items, "__hash__", _other_hash),
        "member renamed": lambda mp: mp.setattr(items.SPEED_FB, "_name_", "SPEED_FB_RENAMED"),
        "name from the class": lambda mp: mp.setattr(items, "_name_", property(lambda m: "X" + m.__dict__["_name_"]),
                                                     raising=False),
    }


class LyingInt(int):
    """An int that answers false to every comparison, names itself "lie" and
    converts to the float NaN: only its integer value tells the truth."""

    def _false(self, other):
        return False

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = _false
    __hash__ = int.__hash__

    def __ne__(self, other):
        return True

    def __str__(self):
        return "lie"

    __repr__ = __str__

    def __float__(self):
        return float("nan")
