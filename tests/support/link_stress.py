"""Stopping a busy link: trials shared by the test suite and bench/stress_link.py.

One trial connects a transport to the emulated adapter, starts a thread that
sends pings through ``_send_TWX`` without pause (the adapter answers each, so
the reader is busy too), stops the link after a few frames by ``close``,
``disconnect`` or an unplug, and lets the sender go on until it sees the
outcome of a closed port. Every exception each thread meets is counted by
kind; only the outcomes a caller is promised are allowed:

- sender: True (written), False (the port is closed: "Serial port not
  connected"), or pyserial's ``SerialException`` for a write the operating
  system refused (after an unplug);
- the stopping thread: nothing at all;
- the reader: nothing that escapes its thread.
"""

import collections
import logging
import random
import sys
import threading

import serial

from support.adapter import EmulatedAdapter

PING = [0x40]


class Counts:
    def __init__(self):
        self.trials = 0
        self.sent = collections.Counter()  # True / False results of _send_TWX
        self.sender = collections.Counter()  # exception kinds on the sending thread
        self.stopper = collections.Counter()  # ... on the thread that stops the link
        self.reader = collections.Counter()  # ... escaping the reader thread
        self.unraisable = collections.Counter()

        self.bad = collections.Counter()  # outcomes that break the promise, by thread and kind

    def note(self, where, exc, allowed=False):
        key = f"{type(exc).__name__}: {exc}"
        getattr(self, where)[key] += 1
        if not allowed:
            self.bad[f"{where}: {key}"] += 1

    def faults(self):
        """Every outcome that breaks the promise, with its count."""
        return dict(self.bad)

    def report(self):
        lines = [f"trials: {self.trials}",
                 f"sends: {self.sent[True]} written, {self.sent[False]} refused as not connected"]
        for where in ("sender", "stopper", "reader", "unraisable"):
            counter = getattr(self, where)
            total = sum(counter.values())
            detail = ", ".join(f"{k} x{v}" for k, v in counter.most_common()) or "none"
            lines.append(f"exceptions on the {where} thread: {total} ({detail})")
        return "\n".join(lines)


class hooks:
    """Collects what escapes threads and finalisers while the trials run."""

    def __init__(self, counts):
        self.counts = counts

    def __enter__(self):
        self.saved = threading.excepthook, sys.unraisablehook
        threading.excepthook = lambda args: self.counts.note("reader", args.exc_value)
        sys.unraisablehook = lambda args: self.counts.note("unraisable", args.exc_value)
        return self

    def __exit__(self, *exc):
        threading.excepthook, sys.unraisablehook = self.saved


def quiet_logger():
    """A logger that drops the expected "Serial port not connected" lines."""
    log = logging.getLogger("twx_api.stress.quiet")
    log.propagate = False
    log.addHandler(logging.NullHandler())
    return log


def stop_trial(transport, counts, rng, how="close", adapter=None):
    """One trial on a connected transport; returns once the sender has stopped."""
    written = threading.Semaphore(0)
    refused = threading.Event()
    halt = threading.Event()

    def sender():
        try:
            while not halt.is_set():
                ok = transport._send_TWX(0, PING)
                counts.sent[ok] += 1
                if ok:
                    written.release()
                else:
                    refused.set()
                    return
        except BaseException as exc:  # every kind is counted, none is lost
            # The operating system refuses writes to an unplugged adapter; a
            # port closed under a write is the fault this guards against.
            counts.note("sender", exc, allowed=how == "unplug" and type(exc) is serial.SerialException)
        finally:
            refused.set()

    thread = threading.Thread(target=sender, name="stress-sender", daemon=True)
    thread.start()
    for _ in range(rng.randint(1, 20)):
        if not written.acquire(timeout=2):
            break
    try:
        if how == "unplug":
            adapter.unplug()
            transport._polling_thread.join(2)
        getattr(transport, "disconnect" if how == "disconnect" else "close")()
    except BaseException as exc:
        counts.note("stopper", exc)
    # The sender goes on until a send reports the closed port (or fails).
    if not refused.wait(5):
        halt.set()
        counts.note("sender", TimeoutError("sender never saw the closed port"))
    halt.set()
    thread.join(5)
    reader = transport._polling_thread
    if reader is not None:
        reader.join(5)
        if reader.is_alive():
            counts.note("reader", TimeoutError("reader still running after the stop"))
    counts.trials += 1


def run_stop_trials(n, seed=0, hows=("close", "disconnect"), unplug_every=0, switch_interval=1e-5):
    """n stop trials under a sending thread, reconnecting between them; returns the counts.

    A short switch interval lets the threads interleave more finely, so that
    races show up in hundreds of trials rather than thousands.
    """
    rng = random.Random(seed)
    saved_interval = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    counts = Counts()
    from twx_api.twx_over_usb import TwxOverUsb

    adapter = EmulatedAdapter().start()
    transport = TwxOverUsb(adapter.port, connect_on_init=False, logger=quiet_logger())
    try:
        with hooks(counts):
            for i in range(n):
                how = hows[i % len(hows)]
                if unplug_every and i % unplug_every == unplug_every - 1:
                    how = "unplug"
                if not transport.connect(adapter.port):
                    counts.note("stopper", RuntimeError("reconnect failed"))
                    continue
                stop_trial(transport, counts, rng, how, adapter)
                if how == "unplug":
                    adapter.stop()
                    adapter = EmulatedAdapter().start()
    finally:
        sys.setswitchinterval(saved_interval)
        transport.close()
        adapter.stop()
    return counts
