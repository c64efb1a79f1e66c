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
  together may take hardly longer than one;
- queued-registration: a callback that never returns has registered an
  address (queued on its hold) on a transport whose callback table, as it
  stores that address, registers another; a finaliser at teardown registers
  a third and prints which of the three the table holds: the one the
  table's store asked for is applied too, after the one queued before it.

In the scenes below, a finaliser at teardown keeps the interpreter finalising
for a while, so that the threads the scene leaves waiting wake meanwhile and
are ended by it:
- one-shot-handler, replaced-handler, feedback-result, virtual-feedback-result:
  a handler whose finaliser waits for its worker (polling) is let go of by the
  library: by the reader once the handler, a one-shot callback, has removed
  its own registration; by a daemon thread's set_callback that replaces it;
  as the result of a feedback callback, on the reader (physical actuator) or
  on a daemon thread that steps a virtual actuator; the program ends once
  that finaliser has begun;
- sleeping-logger, sleeping-table: a daemon thread registers an address that
  has a callback, over and over, on a transport whose `logger` is a property
  that sleeps, or whose callback table stores slowly;
- virtual-sleeping-logger, sleeping-address: a daemon thread tells an
  actuator over and over to take an address (given as an int subclass, so
  that the library converts it to an int only its own frame holds): a
  virtual one its present address, so that a warning is logged through its
  `logger`, a property that sleeps; a physical one an address past the
  highest, read against its `address`, a property that sleeps. Should the
  library read either bare, the thread's unwind frees that int without the
  interpreter, which the debug allocator reports;
- virtual-sleeping-gains, virtual-sleeping-flags, virtual-sleeping-turn,
  virtual-sleeping-model: a daemon thread asks a virtual actuator, over and
  over, for what it reads back from its twin (a twin of the script's) and
  then iterates, unpacks or converts: the current gains to keep one of
  (unpacked from an iterable whose items come slowly), whether any debug
  flag is set (the flags' values come slowly), the measurements (the turn
  count's int() is slow), the model (the twin's name's str() is slow);
- virtual-sleeping-wrapper: a daemon thread stops a virtual actuator over
  and over, whose twin is the runtime's own wrapper, subclassed: the flag
  value it writes is a fresh int subclass that only the runtime's frame
  holds, and its in-port structure a property that sleeps;
- sleeping-parameter: a daemon thread writes a parameter of a physical
  actuator, over and over, whose value's float() is slow.
  In each, what the thread sleeps in is a fresh object that only the
  library's frames hold (or holds one): should the library make that call
  bare, the thread's unwind frees it without the interpreter, which the
  debug allocator reports;
- polling-thread: a daemon thread polls get_items_blocking while a callback
  holds the reader past the library's exit wait; once the exit has begun,
  hardly a request may reach the port and hardly a timeout be logged. The
  interpreter ends that thread inside a call the library makes through
  pybind11 (the poll's sleep): should such a call not keep it there, the
  unwind frees the request's objects without the interpreter, which the
  debug allocator reports.
"""

import atexit
import logging
import os
import sys
import threading
import time
import types

from support.adapter import EmulatedAdapter
from support.devices import EmulatedActuator
from support.helpers import ChainedTable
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


class WaitsForWorker:
    """A callback whose finaliser says it has begun (`dropped`), then waits, polling, for its worker
    (which never ends)."""

    def __init__(self, dropped):
        self.dropped = dropped
        self.worker = threading.Thread(target=threading.Event().wait, daemon=True)
        self.worker.start()

    def __call__(self, *args):
        pass

    def __del__(self, sleep=time.sleep):
        self.dropped.set()
        while self.worker.is_alive():
            sleep(0.01)


def sleeping(name):
    """A property that sleeps a little before it answers what was last stored through it."""
    key = "_scene_" + name

    def get(self, sleep=time.sleep):
        sleep(0.01)
        return self.__dict__[key]

    def put(self, value):
        self.__dict__[key] = value

    return property(get, put)


class SleepingLogger(TwxOverUsb):
    """A transport whose logger is looked up slowly."""

    logger = sleeping("logger")


class SleepingAddress(Real):
    """A physical actuator whose address is looked up slowly."""

    @property
    def address(self, sleep=time.sleep):
        sleep(0.01)
        return self._address


class Fresh(int):
    """An address that the library converts to an int of its own, which only its frame holds."""


class SleepingTable(dict):
    """A callback table that stores slowly."""

    def __setitem__(self, key, value, sleep=time.sleep):
        sleep(0.01)
        super().__setitem__(key, value)


class RegistersAtTeardown:
    def __init__(self, transport):
        self.transport = transport

    def __del__(self):
        self.transport.set_callback(43, print)
        out(f"registered at teardown: {sorted(a for a in self.transport._callbacks if a > 40)}")


class Slowly:
    """An iterable whose every iteration is a fresh generator that hands out its items slowly."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self, sleep=time.sleep):
        for item in self.items:
            sleep(0.01)
            yield item


class SlowNumber:
    """A number whose int() and float() take a little while."""

    def __int__(self, sleep=time.sleep):
        sleep(0.01)
        return 0

    def __float__(self, sleep=time.sleep):
        sleep(0.01)
        return 0.0


class SlowText:
    """A name whose str() takes a little while."""

    def __str__(self, sleep=time.sleep):
        sleep(0.01)
        return "slow"


class Measurements:
    def __init__(self):
        self.turn = SlowNumber()
        self.turn2 = 0
        self.T = self.e_pos = self.pos = self.pos2 = self.spd = self.spd2 = 0.0


class SlowTwin:
    """A twin of the script's whose answers are fresh objects that run slow code when the library
    iterates or converts them."""

    def get_current_gains(self):
        return Slowly(1.0, 2.0)

    def set_current_gains(self, kp, ki):
        pass

    @property
    def meas(self):
        return Measurements()

    def get_motor_model(self):
        return SlowText()


def slow_inports_wrapper():
    """The runtime's twin wrapper, subclassed so that it hands out a fresh flag value and then looks up
    its in-port structure slowly; left uninitialised but saying it is initialised, as nothing but the
    flag is written."""
    from twx_api._twin_runtime import ActuatorWrapper

    class Wrapper(ActuatorWrapper):
        _initialized = True
        MOTOR_OFF = property(lambda self: Fresh(0))
        inp = sleeping("inp")

    wrapper = Wrapper.__new__(Wrapper)
    wrapper.inp = types.SimpleNamespace()
    return wrapper


class AfterExitBegan(logging.Handler):
    """Counts the library's error records logged once the exit has begun."""

    def __init__(self, began):
        super().__init__(logging.ERROR)
        self.began, self.count = began, 0

    def emit(self, record):
        self.count += self.began.is_set()


class Counts:
    """At teardown: whether the polling thread stayed quiet once the exit had begun (its requests wait
    out their timeouts: about 20 in the library's exit wait of a second)."""

    def __init__(self, frames, errors, polls):
        self.frames, self.errors, self.polls = frames, errors, polls

    def __del__(self):
        out(f"few requests after the exit began: {len(self.frames) <= 2}")
        out(f"few timeouts logged after the exit began: {self.errors.count <= 2}")
        out(f"no busy loop after the exit began: {len(self.polls) <= 40}")


def over_and_over(inside, call):
    """A daemon thread that sets `inside`, then makes `call()` over and over until the process ends."""
    def loop():
        inside.set()
        while True:
            call()

    threading.Thread(target=loop, daemon=True).start()


def virtual_feedback(inside):
    """A virtual actuator stepped by a daemon thread; its feedback callback returns a handler each time."""
    from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as Virtual

    act = Virtual()
    act.set_actuator("YL40")
    act.connect()
    act.set_feedback_items([Virtual.TWX_Items.SPEED_FB])
    act.set_feedback_rate(1000)

    def feedback(address, values):
        return WaitsForWorker(inside)

    act.set_feedback_callback(feedback)

    def steps():
        while True:
            act.step(steps=20)

    threading.Thread(target=steps, daemon=True).start()


def virtual_sleeping_logger(inside):
    """A virtual actuator with a slow logger, told over and over by a daemon thread to keep its address
    (each time a warning is logged)."""
    from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as Virtual

    class SleepingVirtual(Virtual):
        logger = sleeping("logger")

    logger = logging.getLogger("exit_scenes")
    act = SleepingVirtual(address=20000, logger=logger)

    over_and_over(inside, lambda: act.change_address(Fresh(20000)))


VIRTUAL_READS = {
    "virtual-sleeping-gains": lambda act: act.change_torque_setpoint(0.0, id_Kp=1.0),
    "virtual-sleeping-flags": lambda act: act.has_errors(),
    "virtual-sleeping-turn": lambda act: act.get_measurements(),
    "virtual-sleeping-model": lambda act: act.model,
    "virtual-sleeping-wrapper": lambda act: act.stop(),
}


def virtual_reads(scene, inside):
    """A daemon thread that asks a virtual actuator with a slow twin for one thing over and over."""
    from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as Virtual

    class SlowFlags(Virtual):
        def get_debug_flags(self):
            return types.SimpleNamespace(values=lambda: Slowly(False, False))

    act = SlowFlags((slow_inports_wrapper if scene == "virtual-sleeping-wrapper" else SlowTwin)())
    read = VIRTUAL_READS[scene]
    over_and_over(inside, lambda: read(act))


def main(scene):
    logger = logging.getLogger("exit_scenes")
    logger.propagate = False
    logger.addHandler(Recorded())
    inside = threading.Event()
    if scene in ("virtual-feedback-result", "virtual-sleeping-logger", *VIRTUAL_READS):
        if scene in VIRTUAL_READS:
            virtual_reads(scene, inside)
        else:
            (virtual_feedback if scene == "virtual-feedback-result" else virtual_sleeping_logger)(inside)
        at_teardown(slow=SlowFinaliser())
        assert inside.wait(5)
        out("ending")
        return
    adapter = EmulatedAdapter().start()
    device = EmulatedActuator(0x10)
    adapter.attach(device)
    transport = (SleepingLogger if scene == "sleeping-logger" else TwxOverUsb)(adapter.port, logger=logger)
    act = (SleepingAddress if scene == "sleeping-address" else Real)(transport, 0x10, logger=logger)
    assert act.connect()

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
    elif scene == "queued-registration":
        transport._callbacks = ChainedTable(transport, transport._callbacks)
        never = threading.Event()

        def queues(*args):
            transport.set_callback(41, print)  # queued: this callback holds the lock
            inside.set()
            never.wait()

        transport.set_callback(0x20, queues)
        adapter.send(0x20, [1])
        at_teardown(registers=RegistersAtTeardown(transport))
    elif scene == "one-shot-handler":
        class OneShot(WaitsForWorker):
            def __call__(self, *args):
                transport.remove_callback(0x20)

        transport.set_callback(0x20, OneShot(inside))
        adapter.send(0x20, [1])
        at_teardown(slow=SlowFinaliser())
    elif scene == "replaced-handler":
        def replaces():
            transport.set_callback(0x20, WaitsForWorker(inside))
            transport.set_callback(0x20, print)

        threading.Thread(target=replaces, daemon=True).start()
        at_teardown(slow=SlowFinaliser())
    elif scene == "feedback-result":
        def feedback(address, values):
            return WaitsForWorker(inside)

        act.set_feedback_callback(feedback)
        act.set_feedback_items([Real.TWX_Items.SPEED_FB])
        act.set_feedback_rate(100)
        at_teardown(slow=SlowFinaliser())
    elif scene in ("sleeping-logger", "sleeping-table"):
        if scene == "sleeping-table":
            transport._callbacks = SleepingTable(transport._callbacks)

        # already there: a warning each time
        over_and_over(inside, lambda: transport.set_callback(0x10, act._can_callback))
        at_teardown(slow=SlowFinaliser())
    elif scene == "sleeping-address":
        # past the highest address: an error logged each time
        over_and_over(inside, lambda: act.change_address(Fresh(20000)))
        at_teardown(slow=SlowFinaliser())
    elif scene == "sleeping-parameter":
        over_and_over(inside, lambda: act.set_parameters({Real.TWX_Parameters.KP_SPEED: SlowNumber()}))
        at_teardown(slow=SlowFinaliser())
    elif scene == "polling-thread":
        began = threading.Event()
        atexit.register(began.set)  # runs just before the library's exit hook, registered earlier
        errors = AfterExitBegan(began)
        logger.addHandler(errors)
        frames = []
        real_write = transport._ser.write

        def counting_write(data):
            if began.is_set():
                frames.append(data)
            return real_write(data)

        transport._ser.write = counting_write

        def holds_the_reader(*args, sleep=time.sleep):
            sleep(SLEEP)  # past the library's exit wait

        polled = []

        def polls():
            while True:
                act.get_items_blocking([Real.TWX_Items.SPEED_FB], timeout=0.05)
                inside.set()
                if began.is_set():
                    polled.append(None)

        transport.set_callback(0x20, holds_the_reader)
        adapter.send(0x20, [1])
        threading.Thread(target=polls, daemon=True).start()
        at_teardown(counts=Counts(frames, errors, polled))
    else:
        raise SystemExit(f"no scene {scene!r}")
    assert inside.wait(5)
    out("ending")


if __name__ == "__main__":
    main(sys.argv[1])
