"""Seeded chaos of registration changes on two or three buses.

Each bus is a USB transport on an emulated adapter of its own. Every bus's
reader runs a callback for a stream of frames; each call makes a few random
registration changes on any bus (set_callback or remove_callback), sometimes
leaves garbage whose finaliser registers a callback, and sometimes raises
after its changes. Beside them, plain threads make random changes of their
own and now and then hold a bus's lock as a user's `with` would. Threads take
turns often, and callbacks let other threads run in their midst, so that the
readers' callbacks overlap. Values
replaced or removed may have finalisers that register callbacks, run
wherever the value is let go of (or by a collection, for those in a cycle).

What must hold, checked once everything has stopped:
- every reader and every thread finishes within DEADLINE seconds (on a hang
  the stacks of every thread are printed and the run exits with code 3);
- each address that one thread changes ends with the value that thread asked
  for last: nothing lost, reordered or applied twice;
- every finaliser's registration is in its table;
- every bus still serves a frame, and only the expected warnings were
  logged, and nothing went to the unraisable hook.

    python -m support.registration_chaos FIRST_SEED COUNT

prints "ok <seed>" for each seed that held.
"""

import faulthandler
import gc
import itertools
import logging
import os
import random
import sys
import threading
import time

from support.adapter import EmulatedAdapter, frame
from twx_api.twx_over_usb import TwxOverUsb

DRIVER, SENTINEL = 16, 15  # each bus's changing callback, and the last frame's
FRAMES = 12  # frames to each bus's driver
CALLERS = 2  # plain threads changing registrations beside the readers
CALLER_CHANGES = 40
SLOTS = 4  # addresses each thread owns on every bus
FINALISED = 1000  # first address of the finalisers' own registrations
DEADLINE = 5.0  # seconds for every reader and thread to finish
EXPECTED_WARNINGS = ("address ", "No callback found for address ", "Error in polling thread: chaos")


class Chaos(Exception):
    pass


class Token:
    """A registered value, known by its name: its owner's expectations do not keep it alive."""

    names = itertools.count()

    def __init__(self):
        self.name = next(Token.names)

    def __call__(self, *args):
        pass


class Finalising(Token):
    """A value whose finaliser registers a callback at an address of its own."""

    def __init__(self, run, bus):
        super().__init__()
        self.run, self.bus, self.address = run, bus, next(run.finaliser_addresses)

    def __del__(self):
        self.run.finalised.append((self.bus, self.address))
        self.run.transports[self.bus].set_callback(self.address, print)


class Run:
    def __init__(self, seed, transports):
        self.seed = seed
        self.transports = transports
        self.expected = {}  # (bus, address) -> name of the value its owner asked for last, None when removed
        self.finalised = []  # (bus, address) of every finaliser that ran
        self.finaliser_addresses = itertools.count(FINALISED)
        self.delivered = [0] * len(transports)

    def value(self, rng):
        kind = rng.random()
        if kind < 0.5:
            return Token()
        v = Finalising(self, rng.randrange(len(self.transports)))
        if kind < 0.65:
            v.cycle = v  # let go of by a collection, on whichever thread it runs
        return v

    def change(self, rng, first_address):
        """One random change on one of the owner's addresses of a random bus."""
        bus = rng.randrange(len(self.transports))
        address = first_address + rng.randrange(SLOTS)
        t = self.transports[bus]
        if rng.random() < 0.6:
            v = self.value(rng)
            t.set_callback(address, v)
            self.expected[bus, address] = v.name
        else:
            t.remove_callback(address)
            self.expected[bus, address] = None

    def driver(self, bus):
        rng = random.Random(f"{self.seed} reader {bus}")
        first_address = 100 + 10 * bus

        def callback(address, payload, priority_bit):
            for _ in range(rng.randrange(1, 5)):
                self.change(rng, first_address)
                if rng.random() < 0.5:
                    time.sleep(0)  # another reader's callback runs meanwhile
            if rng.random() < 0.3:
                garbage = Finalising(self, rng.randrange(len(self.transports)))
                garbage.cycle = garbage
            self.delivered[bus] += 1
            if rng.random() < 0.2:
                raise Chaos("chaos")

        return callback

    def caller(self, n):
        rng = random.Random(f"{self.seed} caller {n}")
        first_address = 200 + 10 * n
        for _ in range(CALLER_CHANGES):
            if rng.random() < 0.1:
                with self.transports[rng.randrange(len(self.transports))]._lock:
                    rng.random()
            else:
                self.change(rng, first_address)


def hang(what):
    print(f"hang: {what}", flush=True)
    faulthandler.dump_traceback(all_threads=True)
    sys.stdout.flush()
    os._exit(3)  # the hung threads may hold what an orderly exit waits for


def wait_for(predicate, what):
    deadline = time.monotonic() + DEADLINE
    while not predicate():
        if time.monotonic() > deadline:
            hang(what)
        time.sleep(0.002)


def run_seed(seed, logger, records):
    rng = random.Random(seed)
    adapters = [EmulatedAdapter().start() for _ in range(2 + rng.randrange(2))]
    transports = [TwxOverUsb(a.port, logger=logger) for a in adapters]
    run = Run(seed, transports)
    try:
        for bus, t in enumerate(transports):
            t.set_callback(DRIVER, run.driver(bus))
        callers = [threading.Thread(target=run.caller, args=(n,), daemon=True) for n in range(CALLERS)]
        for c in callers:
            c.start()
        for a in adapters:
            a.inject(frame(DRIVER, [1]) * FRAMES)
        for c in callers:
            c.join(DEADLINE)
            if c.is_alive():
                hang(f"a calling thread, seed {seed}")
        wait_for(lambda: run.delivered == [FRAMES] * len(transports), f"a reader, seed {seed}: {run.delivered}")
        # Every bus still serves a frame once the changes have stopped.
        served = [threading.Event() for _ in transports]
        for t, a, e in zip(transports, adapters, served):
            t.set_callback(SENTINEL, lambda *args, e=e: e.set())
            a.send(SENTINEL, [0])
        wait_for(lambda: all(e.is_set() for e in served), f"a reader after the changes, seed {seed}")
        gc.collect()
        for (bus, address), name in run.expected.items():
            got = transports[bus]._callbacks.get(address)
            assert getattr(got, "name", None) == name, (seed, bus, address, name, got)
        for bus, address in run.finalised:
            assert address in transports[bus]._callbacks, (seed, bus, address)
        odd = [r for r in records if not r.startswith(EXPECTED_WARNINGS)]
        assert not odd, (seed, odd[:5])
        assert all(t.is_connected for t in transports), seed
    finally:
        for t in transports:
            t.close()
        for t in transports:
            t._polling_thread.join(DEADLINE)
            if t._polling_thread.is_alive():
                hang(f"a reader that was closed, seed {seed}")
        for a in adapters:
            a.stop()
    return len(run.finalised)


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def main(first, count):
    logger = logging.getLogger("registration_chaos")
    logger.propagate = False
    records = Records()
    logger.addHandler(records)
    unraisable = []
    sys.unraisablehook = unraisable.append
    sys.setswitchinterval(1e-5)  # threads take turns often, in the middle of every change
    for seed in range(first, first + count):
        del records.messages[:]
        finalised = run_seed(seed, logger, records.messages)
        assert not unraisable, (seed, [(u.exc_type, u.exc_value, u.object) for u in unraisable])
        print(f"ok {seed} ({finalised} finalisers)", flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
