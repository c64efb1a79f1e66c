"""Odd Python code run from inside the virtual actuator's step, at random.

Feedback callbacks, an interval timer's signal handler, finalisers (of a
replaced snapshot, and of garbage cycles the collector finds during a step)
and sort keys replace, clear, extend, sort and delete the telemetry log's
lists and attributes, swap the whole log, change the setpoint, the load and
the feedback settings, set the actuator's own attributes to odd values,
swap the wrapper's structures or wrap its entry point for a nested step,
put ctypes-level substitutes in place (an entry point made from a Python
function, a function class hiding its errcheck behind properties, an address
written into the entry point, a __call__ put on the entry point's class,
structure classes that disown memory they own and are resized), step again, and sometimes raise. The actuator's and the
wrapper's dictionaries may be split or combined tables (Meddling): attributes
of either are replaced at a store site the interpreter specialises, the old
value's finaliser stepping, and on 3.12 a dict watcher steps from inside the
stores into the actuator's dictionary. Stores of a key that is no str, with a
name's hash and a comparison that raises, fail but turn a split table
combined; the dictionaries the tick reads (the library module's namespace
too) are made ordinary instances' namespaces and stored into through them;
views of the twin's memory whose finalisers step are put in place and
replaced, to be let go of later by the step's memory of views. For half the
seeds, the twin is one whose DT_step calls a hook after each step (as a
co-simulation's twin would), and the hook runs the chaos's own operations
from inside the call into the twin, now and then.

    python -m support.tick_chaos SEED [ROUNDS] [CLASS] [thread]

CLASS "plain" (default) runs the actuator's own class, whose ticks take the
direct route whenever they can; "python" a subclass that overrides one
operation and so sends every tick through Python. With "thread", a second
thread does the same while the steps run, in the turns a long step gives
other threads. Prints "ok SEED" at the end. After every step call, a log that the chaos has only changed as a whole
(every list alike) must still hold lists of one length; a crash of the
interpreter is the failure this is made to find (run it under
PYTHONMALLOC=debug).
"""

import contextlib
import ctypes
import dataclasses
import faulthandler
import gc
import random
import shutil
import signal
import sys
import threading
import types
import time

from support.twins import build_twin, bundled_twin, set_step_hook
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual, VirtualActuatorLog

Items = TavricActuatorVirtual.TWX_Items
LISTS = [f.name for f in dataclasses.fields(VirtualActuatorLog) if f.name not in ("TIME_STEP", "time_start")]
ITEM_POOL = [Items.ENCODER_INT, Items.SPEED_FB, Items.IA, Items.VBUS, Items.DEBUG_SIGNAL_BOOL, Items.ERROR_BITS,
             Items.TEMP_MOTOR, Items.DEBUG_SIGNAL05]
EXPECTED = (RuntimeError, ValueError, AttributeError, TypeError, KeyError, IndexError, RecursionError)


class Chaos(Exception):
    """Raised on purpose from inside a step."""


class ThroughPython(TavricActuatorVirtual):
    def _should_emit_feedback(self):
        return super()._should_emit_feedback()


def tainting(action):
    """An action that may leave the log's lists of unequal lengths. The mark
    is set again when it ends, however it ends: odd code run inside it may
    have put a new log in place (and cleared the mark) before it acted."""

    def marked(self):
        self.tainted = True
        try:
            action(self)
        finally:
            self.tainted = True

    marked.__name__ = action.__name__
    return marked


class Run:
    def __init__(self, seed, cls):
        self.rng = random.Random(seed)
        hooked = self.rng.random() < 0.5
        files = self.files = build_twin("YL40", step_hook=True) if hooked else bundled_twin("YL40")
        act = self.act = cls()
        act.set_actuator_from_paths(files.library, files.bindings)
        act.connect()
        # Kept for as long as the twin may call it; its budget is renewed
        # every round.
        self.hook_budget, self.armed = 0, False
        self.hook = STEP_BY_ADDRESS(self.step_hook)
        if hooked:
            set_step_hook(act.actuator._lib, self.hook)
        act.start()
        act.set_feedback_items([Items.ENCODER_INT, Items.SPEED_FB])
        act.set_feedback_callback(self.callback)
        self.tainted = False  # a list was changed on its own: lengths may differ
        self.armed = False  # whether the timer's handler and the second thread act
        self.depth = 0
        self.actions = [
            self.replace_one, self.replace_all, self.clear_one, self.clear_all, self.extend_one, self.extend_all,
            self.sort_stepping, self.sort_all, self.delete_one, self.new_log, self.odd_clock, self.setpoint,
            self.load, self.items, self.rate, self.callback_toggle, self.nested_step, self.trap_snapshot,
            self.garbage_cycle, self.replace_all, self.setpoint, self.nested_step, self.own_state,
            self.wrapper_state,
        ]
        self.actions += [self.ctypes_entry_point, self.owned_structure, self.resize_structure, self.class_call]
        self.entry_address = ctypes.cast(act.actuator._lib.DT_step, ctypes.c_void_p).value
        self.meddling = Meddling(self)
        self.actions += self.meddling.actions

    # -- what the odd code does -------------------------------------------

    def log(self):
        return self.act.telemetry_log

    def name(self):
        return self.rng.choice(LISTS)

    def get(self, name):
        try:
            return getattr(self.log(), name)
        except AttributeError:
            return []

    @tainting
    def replace_one(self):
        setattr(self.log(), self.name(), self.rng.choice([[], [0.5] * self.rng.randint(1, 50), "text"]))

    def replace_all(self):
        with quiet(self):
            log = self.log()
            for name in LISTS:
                setattr(log, name, list(self.get(name)))

    @tainting
    def clear_one(self):
        lst = self.get(self.name())
        if isinstance(lst, list):
            lst.clear()

    def clear_all(self):
        with quiet(self):
            log = self.log()
            for name in LISTS:
                setattr(log, name, [])

    @tainting
    def extend_one(self):
        lst = self.get(self.name())
        if isinstance(lst, list):
            lst.extend([1.25] * self.rng.randint(1, 3000))

    def extend_all(self):
        k = self.rng.randint(1, 300)
        with quiet(self):
            log = self.log()
            for name in LISTS:
                setattr(log, name, [0.0] * k)

    @tainting
    def sort_stepping(self):
        # The list's storage is detached while it is sorted; the key steps.
        lst = self.get(self.name())
        if not isinstance(lst, list):
            return
        if len(lst) > 200:
            del lst[200:]
        budget = [self.rng.randint(1, 4)]

        def key(x):
            if budget[0] > 0:
                budget[0] -= 1
                self.nested_step()
            return 0

        lst.sort(key=key)

    @tainting
    def sort_all(self):
        # A handler may step while a list is sorted.
        for name in LISTS:
            lst = self.get(name)
            if isinstance(lst, list):
                lst.sort(key=lambda x: 0)

    @tainting
    def delete_one(self):
        try:
            delattr(self.log(), self.name())
        except AttributeError:
            pass

    def new_log(self):
        self.act.telemetry_log = VirtualActuatorLog(TIME_STEP=self.rng.choice([5e-05, 1e-04]))
        self.tainted = False  # only once the log is in place: a handler may raise before

    def odd_clock(self):
        log = self.log()
        log.TIME_STEP = self.rng.choice([5e-05, 1e-04, 2, None])
        log.time_start = self.rng.choice([0.0, 1.5, 3])

    def setpoint(self):
        self.act.change_setpoint(self.rng.uniform(-2.0, 2.0))

    def load(self):
        self.act.change_load(self.rng.uniform(-0.5, 0.5))

    def items(self):
        self.act.set_feedback_items(self.rng.sample(ITEM_POOL, self.rng.randint(0, 4)))

    def rate(self):
        self.act.set_feedback_rate(self.rng.choice([0, 500, 1000, 5000, 20000]))

    def callback_toggle(self):
        self.act.set_feedback_callback(self.rng.choice([self.callback, self.callback, None]))

    def own_state(self):
        # The actuator's own attributes that the tick reads, set as plain
        # attributes or straight into its dictionary, to odd values too.
        rng = self.rng
        name, value = rng.choice([
            ("_setpoint", rng.uniform(-2.0, 2.0)), ("_setpoint", 1), ("_load_value", rng.choice([0.25, 0])),
            ("_feedback_rate_divider", rng.choice([0, 1, 7, 2 ** 70])),
            ("_simulation_step_count", rng.choice([0, 10 ** 6, 2 ** 63 - 2, 2 ** 80])),
            ("_feedback_callback", rng.choice([self.callback, None]))])
        if rng.random() < 0.5:
            setattr(self.act, name, value)
        else:
            self.act.__dict__[name] = value

    def wrapper_state(self):
        # The wrapper's structures swapped, its entry point wrapped in Python
        # or its initialised flag cleared, for a nested step; then put back.
        twin = self.act.actuator
        kind = self.rng.randrange(3)
        if kind == 0:
            twin.inp, twin.meas = twin.meas, twin.inp
        elif kind == 1:
            lib = twin._lib
            real = lib.DT_step
            lib.DT_step = lambda model: real(model)
        else:
            twin._initialized = False
        try:
            self.nested_step()
        finally:
            if kind == 0:
                twin.inp, twin.meas = twin.meas, twin.inp
            elif kind == 1:
                lib.DT_step = real

    # -- ctypes-level substitutes: what ctypes acts on is not what a read of
    # -- their attributes says

    def ctypes_entry_point(self):
        # For a nested step, the entry point made from a Python function (its
        # code then runs inside the tick), one whose class hides the errcheck
        # it holds behind properties, or the twin's own function with a
        # callback's address written into it. Then put back.
        lib = self.act.actuator._lib
        real, kind = lib.DT_step, self.rng.randrange(3)
        twin_step = STEP_BY_ADDRESS(self.entry_address)
        # A few times only: a wrapper no longer initialised warms up through
        # the substitute, twenty thousand calls.
        budget = [self.rng.randint(1, 4)]

        def meddle():
            if budget[0] > 0 and self.rng.random() < 0.3:
                budget[0] -= 1
                self.chaos(1)

        def inside(model):
            meddle()
            twin_step(model)

        thunk = STEP_BY_ADDRESS(inside)
        written = ctypes.c_void_p.from_address(ctypes.addressof(real))
        before = written.value
        if kind == 0:
            lib.DT_step = thunk
        elif kind == 1:
            hidden = HiddenChecks(self.entry_address)
            ctypes._CFuncPtr.errcheck.__set__(hidden, lambda result, func, args: meddle() or result)
            lib.DT_step = hidden
        else:
            written.value = ctypes.cast(thunk, ctypes.c_void_p).value
        try:
            self.nested_step()
        finally:
            if kind == 2:
                written.value = before
            elif lib.DT_step is not real:
                lib.DT_step = real

    def class_call(self):
        # A __call__ put on the entry point's class for a nested step (to
        # count the twin's steps, and here to do odd things too); then taken
        # off again.
        cls = type(self.act.actuator._lib.DT_step)
        if not issubclass(cls, ctypes._CFuncPtr) or "__call__" in vars(cls):
            return
        budget = [self.rng.randint(1, 4)]

        def call(f, *args):
            if budget[0] > 0 and self.rng.random() < 0.3:
                budget[0] -= 1
                self.chaos(1)
            return ctypes._CFuncPtr.__call__(f, *args)

        cls.__call__ = call
        try:
            self.nested_step()
        finally:
            del cls.__call__

    def owned_structure(self):
        # A structure the log reads, replaced by a copy of a class that says
        # it owns no memory (resize_structure moves that memory).
        twin = self.act.actuator
        name = self.rng.choice(OWNED)
        view = getattr(twin, name)
        disowning = type("Disowning", (type(view),), {"_b_needsfree_": 0, "_b_base_": None, "_objects": None})
        setattr(twin, name, disowning.from_buffer_copy(view))

    def resize_structure(self):
        view = getattr(self.act.actuator, self.rng.choice(OWNED))
        try:
            ctypes.resize(view, ctypes.sizeof(type(view)) + self.rng.choice([8, 4096, 1 << 20]))
        except ValueError:  # a view of the library's memory: not its own
            pass

    def nested_step(self):
        if self.depth < 3 and not self.meddling.inside_watcher():
            self.depth += 1
            try:
                self.act.step(steps=self.rng.randint(1, 40))
            except EXPECTED + (Chaos,):
                pass
            finally:
                self.depth -= 1

    def trap_snapshot(self):
        # The next stored snapshot replaces this object: its finaliser runs
        # while the step stores the snapshot.
        self.act._latest_feedback = Trap(self)

    def garbage_cycle(self):
        # Found by the collector at some later allocation, maybe mid-step.
        t = Trap(self)
        t.me = t

    def chaos(self, most):
        if self.meddling.inside_watcher():
            return
        for _ in range(self.rng.randint(0, most)):
            with LOCK:
                try:
                    self.rng.choice(self.actions)()
                except EXPECTED:
                    pass

    # -- where it runs ----------------------------------------------------

    def callback(self, address, values):
        self.chaos(3)
        if self.rng.random() < 0.1:
            raise Chaos

    def step_hook(self, model):
        # Inside the twin's DT_step, after its step: the chaos from there.
        if self.armed and self.hook_budget > 0 and self.rng.random() < 0.02 and not self.meddling.inside_watcher():
            self.hook_budget -= 1
            try:
                self.chaos(1)
            except Chaos:
                pass

    def handler(self, signum, frame):
        # Not inside the dict watcher, which may be interrupted before it
        # holds the timer off: an error raised there would be reported from
        # inside the interpreter's store, and the report's hook would run
        # odd code that the store's own bookkeeping cannot survive.
        if not self.armed or self.meddling.inside_watcher():
            return
        self.chaos(2)
        if self.rng.random() < 0.05:
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Chaos

    def other_thread(self, stop):
        while not stop.is_set():
            if self.armed:
                try:
                    self.chaos(1)
                except Chaos:
                    pass
            time.sleep(0.0002)

    def check(self):
        with quiet(self):
            log = self.log()
            if self.tainted or any(not hasattr(log, name) for name in LISTS):
                return
            lengths = {len(getattr(log, name)) for name in LISTS}
        assert len(lengths) == 1, "log lists of unequal lengths: %s" % sorted(lengths)

    def round(self):
        rng = self.rng
        interval = rng.choice([0.0001, 0.0003, 0.001])
        self.hook_budget = rng.randint(0, 6)
        self.armed = True
        try:
            signal.setitimer(signal.ITIMER_REAL, interval, interval)
            try:
                self.act.step(steps=rng.choice([1, 1, 2, 7, 50, 400, 3000]))
            finally:
                # The handler may still run (and raise) before it is disarmed.
                self.armed = False
                signal.setitimer(signal.ITIMER_REAL, 0)
        except EXPECTED + (Chaos,):
            pass
        self.check()
        if rng.random() < 0.1:
            self.new_log()


# The entry point's call as the bindings declare it, by address, through
# c_void_p so that any pointer passes.
STEP_BY_ADDRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
# The structures the log reads that a copy may stand in for.
OWNED = ["info", "meas", "motor", "debug"]


class HiddenChecks(ctypes._CFuncPtr):
    """A foreign-function class whose properties say None whatever the
    function holds."""

    _flags_ = ctypes._FUNCFLAG_CDECL
    _restype_ = None
    errcheck = restype = argtypes = property(lambda self: None)


# Held by every action, so the second thread never acts while one runs
# elsewhere (its steps do run between the ticks of another thread's step).
LOCK = threading.RLock()


@contextlib.contextmanager
def quiet(run):
    """Neither a signal handler, a finaliser nor the other thread's actions
    run inside: for changes made to every list alike, which odd code must not
    see half done. On the second thread, the main thread's step may still
    tick in between: a change made there marks the log.

    Blocking the timer's signal keeps its handler out only while no other
    thread takes the signal in the main thread's place (the handler then
    still runs on the main thread, at its next instruction): the second
    thread is started with it blocked for good (start_helper), and never
    unblocks it here."""
    concurrent = threading.current_thread() is not threading.main_thread()
    with LOCK:
        if concurrent:
            run.tainted = True
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        was = gc.isenabled()
        gc.disable()
        try:
            yield
        finally:
            if concurrent:
                run.tainted = True
            if was:
                gc.enable()
            if not concurrent:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})


def start_helper(target, *args):
    """Starts a daemon thread that the timer's signal never reaches: a
    thread is made with its creator's signal mask."""
    thread = threading.Thread(target=target, args=args, daemon=True)
    was = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
    try:
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, was)
    return thread


class Trap:
    def __init__(self, run):
        self.run = run

    def __del__(self):
        self.run.chaos(2)


# -- finalisers run by specialised stores, and dict watchers -------------

def store_lib(twin, lib):
    twin._lib = lib  # one site for every store, which the interpreter specialises


def store_callback(act, callback):
    act._feedback_callback = callback  # likewise


def store_entry_point(namespace, f):
    namespace.DT_step = f  # likewise, into the library module's namespace


class Namespace:
    """An ordinary instance, whose __dict__ any dict can be made."""


class RaisingKey:
    """No str, with a name's hash, and a comparison that raises: a store of
    it fails, but first turns a split table combined."""

    def __init__(self, name):
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        raise Chaos


def entry_point_copy(run):
    real = run.act.actuator._lib.DT_step
    f = type(real)(run.entry_address)
    f.argtypes, f.restype = real.argtypes, real.restype
    return f


def module_copy(run):
    lib = run.act.actuator._lib
    copy = types.ModuleType(lib.__name__)
    vars(copy).update(vars(lib))
    return copy


class Stepper:
    """A finaliser that steps, and then does some odd thing."""

    def __init__(self, run):
        self.run = run

    def __del__(self):
        self.run.nested_step()
        self.run.chaos(1)


class Callback:
    """The feedback callback, as an object that something can hang on."""

    def __init__(self, run):
        self.run = run

    def __call__(self, address, values):
        self.run.callback(address, values)


WATCHER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


class Meddling:
    """Gives the actuator's and the wrapper's dictionaries a layout chosen by
    the seed (the class's shared split table, a plain dict put in its place,
    or one grown past what the class's instances share), and on 3.12 may set
    a dict watcher on the actuator's dictionary that steps other actuators
    from inside the stores into it (and changes nothing of the dictionary
    it watches, which a watcher may not do). Its action replaces the
    library module or the callback, the old one's finaliser stepping."""

    def __init__(self, run):
        self.run = run
        rng = run.rng
        self.layouts = {}
        for owner in (run.act, run.act.actuator):
            layout = self.layouts[owner] = rng.choice(["split", "replaced", "grown"])
            if layout == "replaced":
                owner.__dict__ = dict(owner.__dict__)
            elif layout == "grown":
                for i in range(40):
                    setattr(owner, "extra%d" % i, i)
        self.actions = [self.finalising_store, self.finalising_store, self.failed_store, self.namespace_store,
                        self.evicted_views]
        # The twin's structures as views of its library's memory, which never
        # moves: what evicted_views makes more views of.
        self.library_views = {name: getattr(run.act.actuator, name) for name in OWNED}
        self.watcher, self.others = None, []
        # Python code that a watcher runs can change the dictionary under the
        # interpreter's own store only by itself: not with a second thread.
        if sys.version_info[:2] == (3, 12) and rng.random() < 0.5 and "thread" not in sys.argv[4:]:
            for _ in range(8):  # several, stepped from inside the watcher
                other = type(run.act)()
                other.set_actuator_from_paths(run.files.library, run.files.bindings)
                other.connect()
                self.others.append(other)
            api = ctypes.pythonapi
            api.PyDict_AddWatcher.argtypes = [WATCHER]
            api.PyDict_Watch.argtypes = api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
            self.callback = WATCHER(self.watched)
            self.watcher = api.PyDict_AddWatcher(self.callback)
            self.watched_dict = run.act.__dict__
            api.PyDict_Watch(self.watcher, self.watched_dict)

    def inside_watcher(self):
        """Whether this thread runs the watcher: odd code (a signal handler
        or a finaliser run there before it holds them off) keeps out, since
        a store of the name being stored would undo the interpreter's own."""
        if self.watcher is None:
            return False
        frame = sys._getframe(1)
        while frame is not None:
            if frame.f_code is Meddling.watched.__code__:
                return True
            frame = frame.f_back
        return False

    def watched(self, event, d, key, value):
        # Inside a store of one of the actuator's attributes: steps the other
        # actuators. Nothing else runs inside (the interpreter's own store
        # would not survive a change to the dictionary made here).
        run = self.run
        if event != 1 or not run.armed or run.rng.random() > 0.1:
            return 0
        name = ctypes.cast(key, ctypes.py_object).value
        with quiet(run):
            armed, run.armed = run.armed, False
            try:
                for other in run.rng.sample(self.others, run.rng.randint(1, 8)):
                    other.step(steps=run.rng.choice([1, 3]))
            finally:
                run.armed = armed
        return 0

    def replaced_pair(self):
        # The wrapper's library module, or the actuator's feedback callback:
        # its owner, how to store it, and an old and a new value.
        run = self.run
        if run.rng.random() < 0.5:
            return run.act.actuator, store_lib, module_copy(run), module_copy(run)
        return run.act, store_callback, Callback(run), run.rng.choice([Callback(run), None])

    def finalising_store(self):
        # The wrapper's library module or the callback replaced by copies,
        # the old copy holding a finaliser that steps.
        run = self.run
        owner, store, old, new = self.replaced_pair()
        for _ in range(run.rng.randint(1, 20)):
            store(owner, old)
        old.trap = Stepper(run)
        del old
        store(owner, new)

    def failed_store(self):
        # A store into the actuator's or the wrapper's dictionary that fails,
        # having turned a split table combined, between a step and a store
        # that replaces what the step read, the old value's finaliser
        # stepping; sometimes the namespace is then filled afresh in place
        # (text keys again).
        run = self.run
        owner, store, old, new = self.replaced_pair()
        store(owner, old)
        run.nested_step()
        names = [name for name in vars(owner) if type(name) is str]
        try:
            vars(owner)[RaisingKey(run.rng.choice(names))] = None
        except Chaos:
            pass
        old.trap = Stepper(run)
        del old
        store(owner, new)
        if run.rng.random() < 0.5:
            with quiet(run):
                namespace = vars(owner)
                held = list(namespace.items())
                namespace.clear()
                namespace.update(held)

    def namespace_store(self):
        # One of the dictionaries the tick reads made an ordinary instance's
        # namespace, and an attribute replaced through it at a site the
        # interpreter specialises, the old value's finaliser stepping.
        run = self.run
        kind = run.rng.randrange(3)
        namespace = Namespace()
        if kind == 0:
            namespace.__dict__ = vars(run.act.actuator._lib)
            store, old, new = store_entry_point, entry_point_copy(run), entry_point_copy(run)
        elif kind == 1:
            namespace.__dict__ = vars(run.act.actuator)
            store, old, new = store_lib, module_copy(run), module_copy(run)
        else:
            namespace.__dict__ = vars(run.act)
            store, old, new = store_callback, Callback(run), run.rng.choice([Callback(run), None])
        for _ in range(run.rng.randint(1, 20)):
            store(namespace, old)
        run.nested_step()
        old.trap = Stepper(run)
        del old
        store(namespace, new)

    def evicted_views(self):
        # Views of the twin's memory put in place of one of its structures in
        # turn, each stepped, the first with a finaliser that steps: the
        # step's memory of the views it met lets go of it some calls later.
        run = self.run
        twin = run.act.actuator
        name = run.rng.choice(OWNED)
        original = self.library_views[name]
        base = type(original)
        address = ctypes.addressof(original)
        finalised = type("Finalised", (base,), {"__del__": lambda view: run.nested_step()})
        previous = getattr(twin, name)  # put back, as a swap made around this expects
        try:
            for cls in [finalised] + [base] * run.rng.randint(0, 17):
                setattr(twin, name, cls.from_address(address))
                run.nested_step()
        finally:
            setattr(twin, name, previous)

    def close(self):
        if self.watcher is not None:
            ctypes.pythonapi.PyDict_Unwatch(self.watcher, self.watched_dict)
            ctypes.pythonapi.PyDict_ClearWatcher(self.watcher)
            self.watcher = None
        for other in self.others:
            twin = other.actuator
            other.disconnect()
            # One never stepped was never initialised, and so keeps its copy.
            shutil.rmtree(twin.tmp_dir, ignore_errors=True)


def main():
    seed = int(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    cls = ThroughPython if len(sys.argv) > 3 and sys.argv[3] == "python" else TavricActuatorVirtual
    faulthandler.enable()
    sys.unraisablehook = lambda unraisable: None  # finalisers' errors are part of the chaos
    sys.setrecursionlimit(400)
    gc.set_threshold(50)
    run = Run(seed, cls)
    signal.signal(signal.SIGALRM, run.handler)
    stop = threading.Event()
    helper = start_helper(run.other_thread, stop) if "thread" in sys.argv[4:] else None
    for _ in range(rounds):
        run.round()
    stop.set()
    if helper:
        helper.join(30)
    run.meddling.close()
    run.act.set_feedback_callback(None)
    twin = run.act.actuator
    run.act.disconnect()
    # A twin that the chaos left marked uninitialised is not terminated by
    # the disconnect, and so keeps its private copy: removed here instead.
    shutil.rmtree(twin.tmp_dir, ignore_errors=True)
    print("ok", seed)


if __name__ == "__main__":
    main()
