"""Programs that end while a callback or a thread of theirs runs in the library.

    python -m support.exit_scenes SCENE

Each sets up an actuator on the emulated adapter, starts the scene, prints
"ending" and ends (its main thread reaches the end of the script) while the
scene still runs. What it prints on its way out tells the test how the scene
ended; anything written to stderr (a crash report, the debug allocator's
complaint, an exception in a thread) is a failure.

Scenes:
- blocking-request: a feedback callback makes a blocking request on its own
  bus (which cannot be answered while the callback runs) with a long timeout;
- sleeping-callback: a callback (a bound method) sleeps on the reader, and a
  finaliser at teardown takes as long, so that the reader wakes while the
  interpreter finalises; the transport is let go of at teardown too;
- callback-never-returns: a callback waits for an event nobody sets;
- daemon-registrations: a daemon thread of the script's registers an
  address that has a callback, over and over (each time a warning is logged);
- held-send-lock: a daemon thread sends through a slow port, holding the
  transport's send lock as the interpreter finalises, while a finaliser at
  teardown stops the actuator (a write, under that lock);
- held-send-lock-five-stops: the same with five such finalisers, which
  together may take hardly longer than one.
"""

import logging
import os
import sys
import threading
import time
import types

from support.adapter import EmulatedAdapter
from support.devices import EmulatedActuator
from twx_api.tavric_actuator_real import TavricActuatorReal as Real
from twx_api.twx_over_usb import TwxOverUsb

REQUEST_TIMEOUT = 5.0  # seconds; longer than the library's exit hook waits for a callback
SLEEP = 2.0  # seconds; the sleeping callback's and the slow finaliser's


def out(text):
    """A line on stdout, written at once (finalisers run after sys.stdout may be gone)."""
    os.write(1, text.encode() + b"\n")


class Recorded(logging.Handler):
    """Keeps the library's log lines to itself: logging's last resort would print them on stderr."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def at_teardown(**objects):
    """Objects held only by a module of their own, so that they go while the interpreter finalises.
    (__main__'s namespace is never cleared while a running callback refers to it.)"""
    module = types.ModuleType("teardown")
    module.__dict__.update(objects)
    sys.modules["teardown"] = module


class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep(SLEEP)
        out("slow finaliser done")


class Stops:
    def __init__(self, act, first_start=None):
        self.act = act
        self.first_start = first_start  # a list shared by finalisers judged together

    def __del__(self, clock=time.monotonic):
        start = clock()
        self.act.stop()
        if self.first_start is None:
            out(f"stop within bound: {clock() - start < 1.5}")
            return
        if not self.first_start:
            self.first_start.append(start)
        out(f"stop ended within the whole bound: {clock() - self.first_start[0] < 2.5}")


def main(scene):
    logger = logging.getLogger("exit_scenes")
    logger.propagate = False
    logger.addHandler(Recorded())
    adapter = EmulatedAdapter().start()
    device = EmulatedActuator(0x10)
    adapter.attach(device)
    transport = TwxOverUsb(adapter.port, logger=logger)
    act = Real(transport, 0x10, logger=logger)
    assert act.connect()
    inside = threading.Event()

    if scene == "blocking-request":
        def feedback(address, values):
            if inside.is_set():
                return
            inside.set()
            start = time.monotonic()
            got = act.get_items_blocking([Real.TWX_Items.SPEED_FB], timeout=REQUEST_TIMEOUT)
            out(f"request ended: {got} within the exit hook's wait: {time.monotonic() - start < 1.0}")

        act.set_feedback_callback(feedback)
        act.set_feedback_items([Real.TWX_Items.SPEED_FB])
        act.set_feedback_rate(100)
    elif scene == "sleeping-callback":
        class Handler:
            def on_frame(self, *args):
                inside.set()
                time.sleep(SLEEP)

        transport.set_callback(0x20, Handler().on_frame)
        adapter.send(0x20, [1])
        at_teardown(slow=SlowFinaliser(), transport=transport, act=act, adapter=adapter, device=device)
        del transport, act, adapter, device
    elif scene == "callback-never-returns":
        never = threading.Event()

        def waits(*args):
            inside.set()
            never.wait()

        transport.set_callback(0x20, waits)
        adapter.send(0x20, [1])
    elif scene == "daemon-registrations":
        def registers():
            inside.set()
            while True:
                transport.set_callback(0x10, act._can_callback)  # already there: a warning each time

        threading.Thread(target=registers, daemon=True).start()
    elif scene in ("held-send-lock", "held-send-lock-five-stops"):
        real_write = transport._ser.write

        def slow_write(data, sleep=time.sleep):
            sleep(0.05)
            return real_write(data)

        transport._ser.write = slow_write

        def sends():
            inside.set()
            while True:
                act.change_speed_setpoint(1.0)

        threading.Thread(target=sends, daemon=True).start()
        if scene == "held-send-lock":
            at_teardown(stops=Stops(act))
        else:
            first_start = []
            at_teardown(**{f"stops{i}": Stops(act, first_start) for i in range(5)})
    else:
        raise SystemExit(f"no scene {scene!r}")
    assert inside.wait(5)
    out("ending")


if __name__ == "__main__":
    main(sys.argv[1])
