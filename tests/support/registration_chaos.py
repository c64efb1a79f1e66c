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
wherever the value is let go of (or by a collection, for those in a cycle;
collections start often, so those run anywhere, inside a logging handler
included).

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

    python -m support.registration_chaos --exit SEED

runs the same kind of chaos with an actuator on each bus and ends the program
in its midst: feedback callbacks that change registrations, make blocking
requests (on their own bus, which cannot answer while they run, or on
another), sleep past the library's exit wait or never return; daemon threads
that change registrations, hold a bus's lock or send; finalisers at teardown
that stop actuators, change registrations (past a lock that an ended reader
holds for good) or keep the interpreter finalising while threads wake; and
registered values whose finalisers register callbacks, wherever they go.
What must hold: the program ends with exit status 0, within its deadline, and
the interpreter writes nothing to stderr.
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
from support.devices import EmulatedActuator
from support.exit_scenes import Recorded, at_teardown, out
from twx_api.tavric_actuator_real import TavricActuatorReal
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
    def __init__(self, seed, transports, finalising=True):
        self.seed = seed
        self.transports = transports
        self.finalising = finalising  # whether values may have finalisers that register
        self.expected = {}  # (bus, address) -> name of the value its owner asked for last, None when removed
        self.finalised = []  # (bus, address) of every finaliser that ran
        self.finaliser_addresses = itertools.count(FINALISED)
        self.delivered = [0] * len(transports)

    def value(self, rng):
        kind = rng.random()
        if kind < 0.5 or not self.finalising:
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


def main(first, count):
    logger = logging.getLogger("registration_chaos")
    logger.propagate = False
    records = Recorded()
    logger.addHandler(records)
    unraisable = []
    sys.unraisablehook = unraisable.append
    sys.setswitchinterval(1e-5)  # threads take turns often, in the middle of every change
    # Collections start often, so that finalisers run anywhere: inside a logging handler, a callback, a store.
    gc.set_threshold(50)
    for seed in range(first, first + count):
        del records.lines[:]
        finalised = run_seed(seed, logger, records.lines)
        assert not unraisable, (seed, [(u.exc_type, u.exc_value, u.object) for u in unraisable])
        print(f"ok {seed} ({finalised} finalisers)", flush=True)


# ----------------------------------------------------------------- exits

ACTUATOR = 0x10  # the actuator's address on every bus
EXIT_DEADLINE = 20.0  # seconds for the whole program, its end included
SPEED_FB = TavricActuatorReal.TWX_Items.SPEED_FB


class Teardown:
    """A finaliser that runs while the interpreter finalises (see at_teardown)."""

    def __init__(self, what, act, seconds):
        self.what, self.act, self.seconds = what, act, seconds

    def __del__(self, sleep=time.sleep):
        if self.what == "stop":
            self.act.stop()  # a write, under a send lock that an ended thread may hold
        elif self.what == "unregister":
            self.act.disconnect()  # a registration change, past a lock that an ended reader may hold
        else:
            sleep(self.seconds)  # threads wake and want the interpreter back meanwhile


def run_exit(seed):
    rng = random.Random(f"{seed} exit")
    logger = logging.getLogger("registration_chaos")
    logger.propagate = False
    logger.addHandler(Recorded())
    adapters = [EmulatedAdapter().start() for _ in range(2 + rng.randrange(2))]
    devices = [EmulatedActuator(ACTUATOR) for _ in adapters]
    for a, d in zip(adapters, devices):
        a.attach(d)
    transports = [TwxOverUsb(a.port, logger=logger) for a in adapters]
    acts = [TavricActuatorReal(t, ACTUATOR, logger=logger) for t in transports]
    for act in acts:
        assert act.connect(), seed
    run = Run(seed, transports)
    never = threading.Event()
    delivered = [0] * len(transports)

    def feedback(bus):
        crng = random.Random(f"{seed} feedback {bus}")

        def callback(address, values):
            delivered[bus] += 1
            for _ in range(crng.randrange(3)):
                run.change(crng, 100 + 10 * bus)
            kind = crng.random()
            if kind < 0.15:
                other = crng.randrange(len(acts))
                acts[other].get_items_blocking([SPEED_FB], timeout=crng.choice([0.01, 0.2, 1.5, 30.0]))
            elif kind < 0.2:
                time.sleep(crng.choice([0.001, 0.05, 2.0]))
            elif kind < 0.21:
                never.wait()
            elif kind < 0.3:
                raise Chaos("chaos")

        return callback

    def caller(n):
        crng = random.Random(f"{seed} caller {n}")
        while True:
            kind = crng.random()
            if kind < 0.1:
                with transports[crng.randrange(len(transports))]._lock:
                    time.sleep(0.001)
            elif kind < 0.2:
                acts[crng.randrange(len(acts))].change_speed_setpoint(1.0)
            elif kind < 0.25:
                acts[crng.randrange(len(acts))].get_items_blocking([SPEED_FB], timeout=0.5)
            else:
                run.change(crng, 200 + 10 * n)

    for bus, act in enumerate(acts):
        act.set_feedback_callback(feedback(bus))
        act.set_feedback_items([SPEED_FB])
        act.set_feedback_rate(rng.choice([100, 500, 1000]))
    for n in range(CALLERS):
        threading.Thread(target=caller, args=(n,), daemon=True).start()
    at_teardown(finalisers=[Teardown(rng.choice(["stop", "unregister", "sleep"]), rng.choice(acts),
                                     rng.choice([0.05, 0.3])) for _ in range(rng.randrange(3))])
    # The end comes after a few frames on every bus, or after a while.
    wanted = rng.randrange(1, 30)
    deadline = time.monotonic() + rng.choice([0.05, 0.5, 2.0])
    while min(delivered) < wanted and time.monotonic() < deadline:
        time.sleep(0.002)
    out(f"ending {seed}")


if __name__ == "__main__":
    if sys.argv[1] == "--exit":
        # A hang anywhere, the end included, prints every thread's stack and ends the program.
        faulthandler.dump_traceback_later(EXIT_DEADLINE, exit=True)
        run_exit(int(sys.argv[2]))
    else:
        main(int(sys.argv[1]), int(sys.argv[2]))
