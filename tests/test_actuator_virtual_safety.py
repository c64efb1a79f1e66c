"""Python code run inside a step, however odd, never corrupts the
interpreter's memory, on the direct route as on the one through Python.

Each case runs in a child interpreter under the debug allocator, so that a
crash fails one test instead of ending the run, and a write through a freed
or detached list is caught where it happens."""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import twx_api
from support.tick_chaos import ThroughPython
from support.virtual import tmproot, twin_files, virtual  # noqa: F401
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

TESTS = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(twx_api.__file__)))
ROUTES = ["plain", "python"]  # the class itself, and a subclass whose ticks all go through Python

pytestmark = pytest.mark.timeout(120)

children_tmpdir = None  # the running test's, for the temporary files of its children


@pytest.fixture(autouse=True)
def _children_leave_no_files():
    """Each test's children get a temporary folder of its own, and leave nothing in it (a twin
    copy among others): the suite's own check sees only what this process makes."""
    global children_tmpdir
    children_tmpdir = tempfile.mkdtemp(prefix="twx-children-")
    try:
        yield
    finally:
        left = sorted(os.path.relpath(os.path.join(folder, name), children_tmpdir)
                      for folder, dirs, files in os.walk(children_tmpdir) for name in dirs + files)
        shutil.rmtree(children_tmpdir, ignore_errors=True)
        children_tmpdir = None
    assert not left, "the children left these in their temporary folder (removed now): %s" % left


def _env():
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1", TMPDIR=children_tmpdir)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT, TESTS])
    return env


def _start(args):
    return subprocess.Popen([sys.executable] + args, cwd=TESTS, env=_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")


def _finish(proc, timeout=90):
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return proc.returncode, out


PREAMBLE = """
import atexit, sys
from support.twins import bundled_twin
from support.tick_chaos import ThroughPython
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual

files = bundled_twin("YL40")
act = (ThroughPython if sys.argv[1] == "python" else TavricActuatorVirtual)()
act.set_actuator_from_paths(files.library, files.bindings)
act.connect()
atexit.register(act.disconnect)  # terminates the twin, which removes its private copy
act.start()
log = act.telemetry_log
"""

# A callback that replaces one of the log's lists and then raises: the step
# that called it ends with the error, and with it the last reference to the
# list it replaced.
REPLACE_AND_RAISE = PREAMBLE + """
act.set_feedback_items([TavricActuatorVirtual.TWX_Items.ENCODER_INT])
act.set_feedback_rate(1000)

def callback(address, values):
    log.enable = []
    raise RuntimeError("from the callback")

act.set_feedback_callback(callback)
for _ in range(3):
    try:
        act.step(steps=50)
    except RuntimeError as e:
        print("raised", e, act._simulation_step_count, len(log.enable), len(log.time), len(log.T_fb))
"""

# A sort whose key steps the actuator: the sorted list's storage is detached
# while the key runs.
SORT_WITH_STEPPING_KEY = PREAMBLE + """
act.step(steps=10)
try:
    log.T_fb.sort(key=lambda x: (act.step(), x)[1])
except ValueError as e:
    print("raised", e)
print(act._simulation_step_count, len(log.T_fb), len(log.time), len(log.enable))
act.step(steps=5)
print(act._simulation_step_count, len(log.T_fb), len(log.time), len(log.enable))
"""


def _outputs_of_both_routes(script):
    """What `script` printed on each route, each child having ended well."""
    runs = {route: _start(["-c", script, route]) for route in ROUTES}
    results = {route: _finish(proc) for route, proc in runs.items()}
    for route, (code, out) in results.items():
        assert code == 0, "%s route: exit %s\n%s" % (route, code, out)
    return {route: out for route, (code, out) in results.items()}


@pytest.mark.parametrize("script", [REPLACE_AND_RAISE, SORT_WITH_STEPPING_KEY], ids=["replace-and-raise", "sort"])
def test_reproduced_crashes_behave_as_through_python(script):
    out = _outputs_of_both_routes(script)
    assert out["plain"] == out["python"]
    assert "raised" in out["plain"]


# A key that collides with a name the tick looks up and, put first in a new
# dictionary, is met first when that name is looked up: armed, its
# comparison runs `change` once.
COLLIDING = """
class Colliding:
    armed = False

    def __init__(self, name, change):
        self.hash, self.change = hash(name), change

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if Colliding.armed:
            Colliding.armed = False
            self.change()
        return False


def put_first(owner, key):
    state = {key: 1}
    state.update(vars(owner))
    owner.__dict__ = state
"""

# In the actuator's own dictionary: the comparison puts a new load in place
# while change_setpoint stores the setpoint (the old load is still held, so
# a tick that read it would log it).
COLLIDING_KEY = PREAMBLE + COLLIDING + """
def new_load():
    act.__dict__["_load_value"] = float(len(log.time))


put_first(act, Colliding("_setpoint", new_load))
act.change_load(0.125)
old_load = act._load_value
for _ in range(3):
    act.step(steps=1)
Colliding.armed = True
act.change_setpoint(0.25)
act.step(steps=2)
print(log.inp_ref[-3:], log.inp_load[-3:], act._load_value)
"""

# In the wrapper's: met when an optional in-port value is looked up (after
# the model was read), the comparison puts a copy of the model in its place,
# and the model read before goes.
WRAPPER_COLLIDING_KEY = PREAMBLE + COLLIDING + """
twin = act.actuator


def copy_model():
    model = twin.__dict__["model"]
    twin.__dict__["model"] = type(model).from_buffer_copy(model)


put_first(twin, Colliding("_reference_feedforward_torque", copy_model))
act.step(steps=3)
Colliding.armed = True
twin.__dict__["changed"] = True  # the wrapper's dictionary is read again
act.step(steps=3)
print(Colliding.armed, log.pos_fb[-3:], log.T_fb[-3:], act._simulation_step_count)
"""


@pytest.mark.parametrize("script", [COLLIDING_KEY, WRAPPER_COLLIDING_KEY], ids=["actuator", "wrapper"])
def test_python_code_run_by_a_dictionary_lookup_is_seen(script):
    out = _outputs_of_both_routes(script)
    if script is COLLIDING_KEY:
        assert out["plain"] == out["python"]
        assert "[0.0, 0.25, 0.25] [0.125, 3.0, 3.0] 3.0" in out["plain"]
        return
    assert out["plain"].startswith("False [")
    # A dictionary holding a key that is no str is read through Python, so
    # the model put in place is the one ticked.
    if sys.version_info < (3, 13):
        assert out["plain"] == out["python"]


# ------------------------------------------------------ ctypes substitutes

# Python code that the twin's step runs: it calls the real entry point, and
# every third call empties a list the tick appends to.
EMPTYING_STEP = PREAMBLE + """
import ctypes
lib = act.actuator._lib
real = type(lib.DT_step)(ctypes.cast(lib.DT_step, ctypes.c_void_p).value)
real.argtypes = [ctypes.c_void_p]
calls = []

def step(model):
    calls.append(1)
    if len(calls) % 3 == 0:
        log.T_fb.clear()
    real(model)

callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(step)
"""
STEPS_PRINTED = """
act.step(steps=8)
print(len(calls), len(log.T_fb), len(log.time), act._simulation_step_count)
"""

# An entry point made from a Python function: its address is ctypes' thunk.
THUNK_ENTRY_POINT = EMPTYING_STEP + """
act.set_feedback_items([TavricActuatorVirtual.TWX_Items.ENCODER_INT])
lib.DT_step = callback
""" + STEPS_PRINTED

# A structure class that says it does not own its memory, though it does:
# resize moves that memory between short calls.
RESIZED_OWNER = PREAMBLE + """
import ctypes
act.step(steps=2)
base = type(act.actuator.info)

class Owning(base):
    _b_needsfree_ = 0

info = act.actuator.info = Owning.from_buffer_copy(act.actuator.info)
act.step(steps=2)
for i in range(1, 6):
    ctypes.resize(info, ctypes.sizeof(base) + (1 << (16 + i)))
    ctypes.memset(ctypes.addressof(info), 0, ctypes.sizeof(base))
    act.step(steps=2)
print(act._simulation_step_count, log.T_fb[-4:], len(log.T_fb))
"""


# The library module's handle made the interpreter's own library's, and the
# entry point one of its functions, which takes the interpreter itself and
# prints the object it is handed: here the model, a view of an object whose
# __repr__ empties a list the tick appends to.
INTERPRETER_LIBRARY = PREAMBLE + """
import ctypes, os, sys

class Found(ctypes.Structure):
    _fields_ = [("file", ctypes.c_char_p), ("base", ctypes.c_void_p), ("name", ctypes.c_char_p),
                ("address", ctypes.c_void_p)]

found = Found()
ctypes.CDLL(None).dladdr(ctypes.cast(ctypes.pythonapi.Py_IsInitialized, ctypes.c_void_p), ctypes.byref(found))
# The interpreter's own functions lie in its shared library, or in the
# executable itself (a static build, and Debian's python3 whatever its
# configuration says), which is opened as the main program.
library = found.file.decode()
own = ctypes.CDLL(None if os.path.realpath(library) == os.path.realpath(sys.executable) else library)

class Emptying:
    def __repr__(self):
        log.T_fb.clear()
        return "emptied"

class Head(ctypes.Structure):
    _fields_ = [("refcount", ctypes.c_ssize_t), ("type", ctypes.c_void_p)]

emptying = Emptying()
act.step(steps=3)
twin = act.actuator
saved = twin._lib._dll, twin._lib.DT_step, twin.model
twin._lib._dll = own
twin._lib.DT_step = own._PyObject_Dump
twin._lib.DT_step.restype = None
twin.model = Head.from_address(id(emptying))
stderr = os.dup(2)
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)  # what it prints has the object's address
try:
    act.step(steps=5)
finally:
    os.dup2(stderr, 2)
twin._lib._dll, twin._lib.DT_step, twin.model = saved
print(act._simulation_step_count, len(log.T_fb), len(log.time))
"""

# An entry point of another library, whose DT_step calls back into that code.
RELAY_LIBRARY = EMPTYING_STEP + """
from support.twins import relay
lib.DT_step = relay(callback).DT_step
lib.DT_step.restype = None
""" + STEPS_PRINTED


@pytest.mark.parametrize("script", [THUNK_ENTRY_POINT, RESIZED_OWNER, INTERPRETER_LIBRARY, RELAY_LIBRARY],
                         ids=["thunk-entry-point", "resized-owner", "interpreter-library", "other-library"])
def test_ctypes_substitutes_behave_as_through_python(script):
    out = _outputs_of_both_routes(script)
    assert out["plain"] == out["python"]


SEEDS = range(1, 13)
ROUNDS = 60


@pytest.mark.parametrize("route, threads", [("plain", ""), ("python", ""), ("plain", "thread")])
def test_odd_code_inside_steps_never_crashes(route, threads):
    # Both routes run the same odd code: the one through Python shows that
    # what the chaos checks holds wherever no route skips anything. With a
    # second thread, odd code also runs in the turns a long step gives it.
    failed = []
    pending = list(SEEDS)
    while pending:
        batch, pending = pending[:os.cpu_count() or 2], pending[os.cpu_count() or 2:]
        procs = {seed: _start(["-m", "support.tick_chaos", str(seed), str(ROUNDS), route, threads])
                 for seed in batch}
        for seed, proc in procs.items():
            code, out = _finish(proc)
            if code != 0 or "ok %d" % seed not in out:
                failed.append("seed %d: exit %s\n%s" % (seed, code, out[-3000:]))
    assert not failed, "\n".join(failed)


# The chaos's changes made to every list alike hold off the timer's handler
# by blocking its signal on the main thread; with a second thread running,
# that thread must not take the signal instead (the handler would still run
# on the main thread, halfway through such a change).
QUIET_WITH_A_SECOND_THREAD = """
import signal, threading, time
from support.tick_chaos import quiet, start_helper

class Marks:
    tainted = False

ran = []
signal.signal(signal.SIGALRM, lambda signum, frame: ran.append(signum))
stop = threading.Event()
helper = start_helper(stop.wait, 30)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
with quiet(Marks()):
    deadline = time.monotonic() + 0.2
    while time.monotonic() < deadline:
        pass
    inside = len(ran)
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
helper.join(30)
print("inside", inside, "after", len(ran) - inside)
"""


def test_chaos_quiet_keeps_the_timer_handler_out_with_a_second_thread():
    code, out = _finish(_start(["-c", QUIET_WITH_A_SECOND_THREAD]))
    assert code == 0, out
    words = out.split()
    assert words[:2] == ["inside", "0"], out
    assert int(words[3]) >= 1, out  # held back, not lost


# ------------------------------------------------- Python code inside a tick

class LoadProperty(V):
    """Reads its load through a property: every tick must ask it."""

    reads = 0

    @property
    def _load_value(self):
        LoadProperty.reads += 1
        return self.__dict__["_load"]

    @_load_value.setter
    def _load_value(self, value):
        self.__dict__["_load"] = value


def test_a_property_in_front_of_the_state_is_read_on_every_tick(virtual):
    act = virtual(cls=LoadProperty)
    act.change_load(0.25)
    LoadProperty.reads = 0
    act.step(steps=40)
    assert LoadProperty.reads == 40
    assert act.telemetry_log.inp_load == [0.25] * 40


def test_a_field_read_through_python_that_moves_the_structure(virtual):
    # The log reads the other fields from where the structure's memory is
    # after the read, not from where it was.
    act = virtual()
    act.start()
    act.step()
    base = type(act.actuator.info)
    grown = []

    class Moving(base):
        @property
        def T_fb(self):
            grown.append(1)
            ctypes.resize(self, ctypes.sizeof(base) + 4096 * len(grown))
            self.T_ref = float(len(grown))  # read next, from the new memory
            return 0.5

    act.actuator.info = Moving.from_buffer_copy(act.actuator.info)
    act.step(steps=3)
    assert act.telemetry_log.T_fb[-3:] == [0.5] * 3
    assert act.telemetry_log.T_ref[-3:] == [1.0, 2.0, 3.0]


# ------------------------------------------------ what a step reads at each call

# A value whose finaliser steps the actuator, and a plain feedback callback.
STEPPING_TRAP = """
class Trap:
    def __del__(self):
        act.step(steps=2)
        print("finaliser", act._simulation_step_count, log.pos_fb[-2:])


class Callback:
    def __call__(self, address, values):
        pass
"""

# The old value of an attribute, dropped by a store that the interpreter has
# specialised for its site, runs a finaliser that steps. Where the owner's
# dictionary is a combined table (replaced by a plain dict, or grown past
# what its class's instances share), 3.11 and 3.12 drop the old value before
# the rest of the store is done: the step in the finaliser must tick what the
# dictionary holds, never the value being dropped.
REPLACED_WITH_A_FINALISER = PREAMBLE + """
owner_kind, layout = sys.argv[2:4]
twin = act.actuator
owner = twin if owner_kind == "wrapper" else act
if layout == "replaced":
    owner.__dict__ = dict(owner.__dict__)
elif layout == "grown":
    for i in range(40):
        setattr(owner, "extra%d" % i, i)
act.set_feedback_items([TavricActuatorVirtual.TWX_Items.ENCODER_INT])
""" + STEPPING_TRAP + """

def put(value):  # one site, which the interpreter specialises
    if owner is twin:
        twin.model = value
    else:
        act._feedback_callback = value


if owner is twin:
    first, second = twin.model, type(twin.model).from_buffer_copy(twin.model)
    first.trap = Trap()
else:
    first, second = Callback(), Callback()
    first.trap = Trap()
for _ in range(300):
    put(first)
act.step(steps=3)
del first
put(second)
act.step(steps=2)
print("after", act._simulation_step_count, log.pos_fb[-2:], len(log.time))
"""


@pytest.mark.parametrize("owner", ["wrapper", "actuator"])
@pytest.mark.parametrize("layout", ["split", "replaced", "grown"])
def test_a_finaliser_of_a_replaced_attribute_that_steps(owner, layout):
    out = _outputs_of_both_routes(REPLACED_WITH_A_FINALISER.replace("sys.argv[2:4]", repr([owner, layout])))
    assert out["plain"] == out["python"]
    assert "finaliser 5" in out["plain"] and "after 7" in out["plain"]



# Any exact dict can be an ordinary instance's __dict__, the library module's
# namespace too: the interpreter's specialised store into it drops the old
# entry point before anything else about the store is done, and that entry
# point's finaliser steps.
NAMESPACE_ENTRY_POINT = PREAMBLE + """
import ctypes
lib = act.actuator._lib
real = lib.DT_step


class Namespace:
    pass


ns = Namespace()
ns.__dict__ = vars(lib)


def copy():
    f = type(real)(ctypes.cast(real, ctypes.c_void_p).value)
    f.argtypes, f.restype = real.argtypes, real.restype
    return f


class Trap:
    def __del__(self):
        act.step(steps=2)
        print("finaliser", act._simulation_step_count, len(log.time))


def put(f):  # one site, which the interpreter specialises
    ns.DT_step = f


first = copy()
for _ in range(300):
    put(first)
act.step(steps=3)
first.trap = Trap()
del first
put(copy())
act.step(steps=2)
print("after", act._simulation_step_count, len(log.time))
"""

# A store of a key that is no exact str, with a name's hash and an __eq__
# that raises, fails, but first turns the owner's split table into a combined
# one. A store site specialised on a twin of the owner (same class, same keys
# in the same order) then serves the owner too, and drops the old value,
# whose finaliser steps, before anything else about the store is done.
TURNED_COMBINED = PREAMBLE + """
owner_kind = sys.argv[2]
other = TavricActuatorVirtual()
other.set_actuator_from_paths(files.library, files.bindings)
other.connect()
other.step()  # initialised, so that its disconnect removes its twin copy
atexit.register(other.disconnect)
name = "model" if owner_kind == "wrapper" else "_feedback_callback"
owner, twin_of_owner = (act.actuator, other.actuator) if owner_kind == "wrapper" else (act, other)
act.set_feedback_items([TavricActuatorVirtual.TWX_Items.ENCODER_INT])


class Raising:
    def __hash__(self):
        return hash(name)

    def __eq__(self, other):
        raise RuntimeError("compared")


def turn_combined(o):
    try:
        vars(o)[Raising()] = None
    except RuntimeError:
        pass
""" + STEPPING_TRAP + """

def put(o, value):  # one site, which the interpreter specialises
    if name == "model":
        o.model = value
    else:
        o._feedback_callback = value


original = owner.model  # holds the records that copies of the model point to


def fresh():
    if name == "model":
        return type(original).from_buffer_copy(original)
    return Callback()


first, second = fresh(), fresh()
put(owner, first)
act.step(steps=3)
turn_combined(twin_of_owner)
held = getattr(twin_of_owner, name)
for _ in range(300):
    put(twin_of_owner, held)
turn_combined(owner)
first.trap = Trap()
del first
put(owner, second)
act.step(steps=2)
print("after", act._simulation_step_count, log.pos_fb[-2:], len(log.time))
"""

# The preparation of a window remembers the views into the twin's memory that
# it has met; a full memory lets go of its oldest, whose finaliser steps.
EVICTED_VIEW = PREAMBLE + """
import ctypes
twin = act.actuator
base = type(twin.info)
address = ctypes.addressof(twin.info)
stepped = []


class Finalised(base):
    def __del__(self):
        if not stepped:
            stepped.append(1)
            act.step(steps=3)


twin.info = Finalised.from_address(address)
act.step()
for _ in range(20):
    twin.info = base.from_address(address)
    act.step()
print("stepped", len(stepped), "count", act._simulation_step_count, "samples", len(log.time))
"""


@pytest.mark.parametrize("script, expected", [
    (NAMESPACE_ENTRY_POINT, ["finaliser 5 5", "after 7 7"]),
    (TURNED_COMBINED.replace("sys.argv[2]", '"actuator"'), ["finaliser 5 ", "after 7 "]),
    (TURNED_COMBINED.replace("sys.argv[2]", '"wrapper"'), ["finaliser 5 ", "after 7 "]),
    (EVICTED_VIEW, ["stepped 1 count 24 samples 24"]),
], ids=["namespace-entry-point", "turned-combined-actuator", "turned-combined-wrapper", "evicted-view"])
def test_a_value_dropped_under_a_call_is_never_used(script, expected):
    out = _outputs_of_both_routes(script)
    assert out["plain"] == out["python"]
    assert all(line in out["plain"] for line in expected), out["plain"]

def _instance_reads_of_a_step():
    """The names of the actuator's own attributes that one step call reads
    through the instance on the route through Python, with its feedback
    emitted: what the class's own behaviour reads, found by running it."""
    from support.tick_chaos import ThroughPython

    seen = set()

    class Recording(ThroughPython):
        def __getattribute__(self, name):
            seen.add(name)
            return super().__getattribute__(name)

    return Recording, seen


def _emitting(virtual, cls):
    act = virtual(cls=cls)
    act.start()
    act.set_feedback_items([V.TWX_Items.ENCODER_INT])
    act.set_feedback_rate(1000)
    act.set_feedback_callback(lambda address, values: None)
    return act


def test_a_property_in_front_of_any_state_a_step_reads_is_honoured(virtual):
    # Each attribute that the class's own step, initialisation, tick or
    # emission reads, put behind a property on the class, is read as often
    # on the direct route as through Python (a property that says otherwise
    # than the dictionary is then heard: a `_connected` that says False).
    from support.tick_chaos import ThroughPython

    Recording, seen = _instance_reads_of_a_step()
    act = _emitting(virtual, Recording)
    seen.clear()
    act.step(steps=2)
    act.step(steps=3)
    read = set(seen)
    names = sorted(n for n in read if n in object.__getattribute__(act, "__dict__"))
    assert {"_connected", "telemetry_log", "_setpoint"} <= set(names)

    def reads(base, name):
        counted = [0]

        def get(self):
            counted[0] += 1
            return self.__dict__[name]

        def put(self, value):
            self.__dict__[name] = value

        act = _emitting(virtual, type("Behind", (base,), {name: property(get, put)}))
        act.step(steps=2)
        counted[0] = 0
        act.step(steps=2)
        act.step(steps=3)
        return counted[0]

    differ = {n: (reads(V, n), reads(ThroughPython, n)) for n in names}
    assert {n: c for n, c in differ.items() if c[0] != c[1]} == {}


# A dict watcher (public from 3.12 on, here set through ctypes as any user
# could) runs Python code inside each store into the actuator's dictionary:
# inside the store of the step count, it puts a new log in place and steps
# other actuators.
WATCHER_THAT_STEPS = PREAMBLE + """
import ctypes
from twx_api.tavric_actuator_virtual import VirtualActuatorLog

others = []
for _ in range(int(sys.argv[2])):
    other = type(act)()
    other.set_actuator_from_paths(files.library, files.bindings)
    other.connect()
    atexit.register(other.disconnect)
    others.append(other)
new_log = VirtualActuatorLog()
armed = False
WATCHER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


def watcher(event, d, key, value):
    global armed
    if armed and event == 1 and ctypes.cast(key, ctypes.py_object).value == "_simulation_step_count":
        armed = False
        act.telemetry_log = new_log
        for other in others:
            other.step()
    return 0


api = ctypes.pythonapi
api.PyDict_AddWatcher.argtypes = [WATCHER]
api.PyDict_Watch.argtypes = api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
callback = WATCHER(watcher)
wid = api.PyDict_AddWatcher(callback)
act.step()
api.PyDict_Watch(wid, act.__dict__)
act.step()
armed = True
act.step()
act.step()
api.PyDict_Unwatch(wid, act.__dict__)
api.PyDict_ClearWatcher(wid)
print("count", act._simulation_step_count, "new log", len(new_log.time), "old log", len(log.time))
"""


@pytest.mark.skipif(sys.version_info[:2] != (3, 12), reason="dict watchers exist from 3.12; set through ctypes on 3.12 only")
@pytest.mark.parametrize("others", [0, 8])
def test_a_dict_watcher_that_steps_inside_a_store(others):
    out = _outputs_of_both_routes(WATCHER_THAT_STEPS.replace("int(sys.argv[2])", str(others)))
    assert out["plain"] == out["python"]
    assert "count 4 new log 1 old log 3" in out["plain"]


# ------------------------------------------ classes changed after direct ticks

def _patch_snapshot(act):
    type(act)._build_feedback_snapshot = lambda self: {"patched": len(self.telemetry_log.time)}
    return lambda result: result == {"patched": len(act.telemetry_log.time)}


def _patch_wrapper_step(act):
    calls = []
    real = type(act.actuator).step

    def step(self, *args, **kwargs):
        calls.append(1)
        return real(self, *args, **kwargs)

    type(act.actuator).step = step
    return lambda result: len(calls) == 2


@pytest.mark.parametrize("patch", [_patch_snapshot, _patch_wrapper_step], ids=["actuator", "wrapper"])
def test_a_method_patched_on_the_class_after_direct_ticks_is_called(virtual, patch):
    act = virtual(cls=type("Sub", (V,), {}))
    act.actuator.__class__ = type("WrapperSub", (type(act.actuator),), {})
    act.start()
    act.set_feedback_items([V.TWX_Items.ENCODER_INT])
    act.step(steps=3)
    act.step(steps=3)  # the classes are known plain now
    holds = patch(act)
    assert holds(act.step(steps=2))


def test_a_log_class_changed_by_code_run_while_a_window_is_prepared(virtual):
    # A key's __eq__ met while the wrapper's dictionary is read gives the
    # log a subclass with its own _append: the ticks after it call that.
    from twx_api.tavric_actuator_virtual import VirtualActuatorLog

    class Counting(VirtualActuatorLog):
        __slots__ = ()
        appended = 0

        def _append(self, actuator):
            Counting.appended += 1
            super()._append(actuator)

    scope = {}
    exec(COLLIDING, scope)
    act = virtual()
    act.start()
    log, twin = act.telemetry_log, act.actuator

    def change():
        log.__class__ = Counting

    scope["put_first"](twin, scope["Colliding"]("_reference_feedforward_torque", change))
    act.step(steps=3)
    scope["Colliding"].armed = True
    act.step(steps=4)
    assert type(log) is Counting and not scope["Colliding"].armed
    assert Counting.appended == 4 and len(log.time) == 7


# ------------------------------------------- a twin whose step calls Python

# The project's twin built with a step hook: DT_step calls a function set
# through ctypes after each step, as a co-simulation's twin would. The hook
# records the count it sees, and does `ACTION` (which may read `calls`).
STEP_HOOK = PREAMBLE.replace('files = bundled_twin("YL40")', "files = TwinFiles(*sys.argv[2:5])") \
    .replace("from support.twins import bundled_twin", "from support.twins import TwinFiles, set_step_hook") + COLLIDING + """
import ctypes
seen, kept = [], []
other = None  # an actuator of another twin copy, for the hook to step


def hook(model):
    seen.append(act._simulation_step_count)
    calls = len(seen)
    ACTION


hook_fn = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(hook)
act.step(steps=2)
set_step_hook(act.actuator._lib, hook_fn)
act.step(steps=60)
set_step_hook(act.actuator._lib, None)
act.step(steps=2)
print("calls", len(seen), "counts", seen, "count", act._simulation_step_count)
print("inp_ref", log.inp_ref)
print("lengths", sorted({name: len(getattr(log, name)) for name in ("time", "T_fb", "pos_fb", "enable")}.items()))
print("T_fb", log.T_fb[-8:], "time", log.time[-3:])
print("snapshots", kept)
"""

HOOK_ACTIONS = {
    "reads-the-count": "pass",
    # Items chosen from inside the first call; each call then finds the
    # snapshot of the tick before.
    "reads-the-snapshot": "if calls == 1: act.set_feedback_items([act.TWX_Items.ENCODER_INT, act.TWX_Items.SPEED_FB])\n"
                          "    kept.append(sorted((m.name, v) for m, v in act._latest_feedback.items()))",
    "changes-the-setpoint": "if calls % 3 == 0: act.change_setpoint(0.5 + 0.01 * calls)",
    # Another actuator (its own copy of the twin: its own structures and
    # memory) stepped from inside each call, its ticks direct where they can.
    "steps-another-actuator": "global other\n"
                              "    if other is None:\n"
                              "        other = type(act)()\n"
                              "        other.set_actuator_from_paths(files.library, files.bindings)\n"
                              "        other.connect()\n"
                              "        atexit.register(other.disconnect)\n"
                              "        other.start()\n"
                              "        other.change_setpoint(-1.5)\n"
                              "        other.set_feedback_items([act.TWX_Items.SPEED_FB, act.TWX_Items.IQ_FB])\n"
                              "    other.step(steps=1 + calls % 3)",
    # A value planted in the snapshot whose finaliser shortens the lists
    # (freeing the floats a later snapshot would take from them) when the
    # snapshot lets go of it, at the tick the Python route lets go of it.
    "plants-a-finaliser-in-the-snapshot":
        "if calls == 1:\n"
        "        act.change_setpoint(2.0)\n"
        "        act.set_feedback_items([act.TWX_Items.ENCODER_INT, act.TWX_Items.SPEED_FB, act.TWX_Items.IQ_FB])\n"
        "    class Shortens:\n"
        "        def __del__(self):\n"
        "            kept.append(len(log.time))\n"
        "            for v in [getattr(log, n) for n in dir(log) if not n.startswith('_')]:\n"
        "                if type(v) is list: del v[1:]\n"
        "    if calls % 4 == 3:\n"
        "        kept.append(sorted((m.name, v) for m, v in act._latest_feedback.items()))\n"
        "    if calls % 4 == 2:\n"
        "        d = act._latest_feedback\n"
        "        d[next(iter(d))] = Shortens()\n"
        "        del d",
    # A value planted under the name of an in-port the twin lacks, whose
    # finaliser changes the setpoint when the next call replaces it: the
    # tick after that call takes the new setpoint.
    "plants-a-finaliser-in-a-missing-inport":
        "class Sets:\n"
        "        def __del__(self):\n"
        "            act.change_setpoint(0.5 + 0.01 * len(seen))\n"
        "    if calls % 4 == 1:\n"
        "        act.actuator._impedance_acceleration_reference = Sets()\n"
        "    if calls % 4 == 3:\n"
        "        act.actuator._impedance_acceleration_reference = 0.0",
    # A key of the actuator's class namespace colliding with the snapshot's
    # name, armed with the type cache cleared: a look-up of that name in the
    # class (the store of a snapshot the hook holds, through Python) moves
    # the model's memory, which the next call into the twin must take anew.
    "collides-with-the-snapshot-in-the-class":
        "global held\n"
        "    if calls == 1:\n"
        "        model = act.actuator.model\n"
        "        moves = lambda: (ctypes.resize(model, ctypes.sizeof(model) + (1 << 16)), kept.append('moved'))\n"
        "        key = Colliding('_latest_feedback', moves)\n"
        "        act.__class__ = type('Sub', (type(act),), {key: 1})\n"
        "        act.set_feedback_items([act.TWX_Items.SPEED_FB])\n"
        "    if calls == 20:\n"
        "        held = act._latest_feedback\n"
        "        Colliding.armed = True\n"
        "        sys._clear_type_cache()",
    # Lists shortened to a few items, their storage given back, between
    # two samples of one window.
    "shortens-the-lists": "if calls % 5 == 0:\n        for name in ('T_fb', 'time', 'pos_fb'):\n"
                          "            del getattr(log, name)[2:]\n        log.enable.clear()",
    # A list that takes its sample after most others (a flag's, the stamps')
    # made one of a subclass now and then, and plain again at the next call.
    "swaps-a-late-list": "name = ('enable', 'time')[calls // 7 % 2]\n"
                         "    if calls % 7 in (3, 4):\n"
                         "        setattr(log, name, (type('Appending', (list,), {}) if calls % 7 == 3 else list)"
                         "(getattr(log, name)))",
}
# The in-ports a hook action's twin lacks.
HOOK_TWIN_OMITS = {"plants-a-finaliser-in-a-missing-inport": ("inp.ref_impedance_acel",)}


@pytest.mark.parametrize("action", sorted(HOOK_ACTIONS))
def test_a_twin_whose_step_runs_python_code(action):
    from support.twins import build_twin

    files = build_twin("YL40", omit=HOOK_TWIN_OMITS.get(action, ()), step_hook=True)
    script = STEP_HOOK.replace("ACTION", HOOK_ACTIONS[action])
    runs = {route: _start(["-c", script, route] + list(files)) for route in ROUTES}
    out = {}
    for route, proc in runs.items():
        code, out[route] = _finish(proc)
        assert code == 0, "%s route: exit %s\n%s" % (route, code, out[route])
    assert out["plain"] == out["python"]
    # The hook saw each tick's count stored before the next call, once per tick.
    assert "calls 60 counts %s count 64" % list(range(2, 62)) in out["plain"]
    if action in ("changes-the-setpoint", "plants-a-finaliser-in-a-missing-inport"):
        assert "0.53" in out["plain"]  # the tick after the third call took its setpoint
    if action == "collides-with-the-snapshot-in-the-class":
        assert "snapshots ['moved']" in out["plain"]


# A key of a class namespace that is no str, colliding with a name the
# preparation looks up on the class, whose comparison gives the actuator a
# new dictionary (the one read before is freed) once the class has changed.
NEW_DICT_WHILE_A_CLASS_IS_LEARNT = PREAMBLE + COLLIDING + """
def new_dict():
    act.__dict__ = dict(act.__dict__)


Sub = type("Sub", (type(act),), {Colliding("_build_feedback_snapshot", new_dict): 1})
act.__class__ = Sub
act.step(steps=2)
Sub.changed = True  # learnt again at the next step, the look-ups uncached
Colliding.armed = True
act.change_setpoint(0.25)
act.step(steps=3)
print(Colliding.armed, act._simulation_step_count, len(log.time), log.inp_ref[-3:])
"""

# A key colliding with the model's class in ctypes' pointer-type table, or
# with `pointer` in ctypes' namespace, met before the real entry: its
# comparison steps the same actuator once.
COLLIDING_IN_CTYPES = PREAMBLE + COLLIDING + """
import ctypes

table, name = sys.argv[2], None
if table == "pointer-types":
    table, name = ctypes._pointer_type_cache, type(act.actuator.model)
else:
    table, name = vars(ctypes), "pointer"


class Like(Colliding):
    def __init__(self, like, change):
        self.hash, self.change = hash(like), change


act.step(steps=2)
real = table.pop(name)
table[Like(name, lambda: act.step(steps=3))] = None  # takes the first slot of the name's probe
table[name] = real
Colliding.armed = True
act.step(steps=15)
print(Colliding.armed, "count", act._simulation_step_count, "samples", len(log.time))
"""


@pytest.mark.parametrize("script, expected", [
    (NEW_DICT_WHILE_A_CLASS_IS_LEARNT, "False 5 5 [0.25, 0.25, 0.25]"),
    (COLLIDING_IN_CTYPES.replace("sys.argv[2]", '"pointer-types"'), "False count 20 samples 20"),
    (COLLIDING_IN_CTYPES.replace("sys.argv[2]", '"namespace"'), "False count 20 samples 20"),
], ids=["class-namespace", "pointer-type-table", "ctypes-namespace"])
def test_python_code_run_while_a_window_is_prepared(script, expected):
    out = _outputs_of_both_routes(script)
    assert out["plain"] == out["python"]
    assert expected in out["plain"], out["plain"]


@pytest.mark.parametrize("cls", [V, ThroughPython], ids=["plain", "python"])
def test_a_count_near_the_largest_long_long(virtual, cls):
    act = virtual(cls=cls)
    act.start()
    act._simulation_step_count = 2 ** 63 - 3
    act.step(steps=10)
    assert act._simulation_step_count == 2 ** 63 + 7
    assert len(act.telemetry_log.time) == 10


def test_state_changed_while_the_preparation_learns_a_class(virtual):
    # The entry point put in place as a function of a class whose metaclass
    # reads its flags through a property that sets the count and the
    # setpoint: the ticks continue from what it set, the first one too.
    act = virtual()
    act.start()
    # The actuator's and the wrapper's classes and the structures' layouts
    # learnt here, whatever ran before in this process: the next preparation
    # then reads the flags before any tick of its call.
    act.step(steps=5)
    lib = act.actuator._lib
    real = lib.DT_step
    base = type(real)
    reads = []

    class Meta(type(base)):
        @property
        def _flags_(cls):
            reads.append(1)
            act._simulation_step_count = 100 * len(reads)
            act.change_setpoint(0.25 * len(reads))
            return ctypes._FUNCFLAG_CDECL

    Step = Meta("Step", (ctypes._CFuncPtr,), {"_flags_": ctypes._FUNCFLAG_CDECL, "_restype_": None})
    entry = Step(ctypes.cast(real, ctypes.c_void_p).value)
    entry.argtypes, entry.restype = real.argtypes, None
    lib.DT_step = entry
    act.step(steps=4)
    assert (len(reads), act._simulation_step_count) == (1, 104)
    assert act.telemetry_log.inp_ref[5:] == [0.25] * 4
    # The class changed: learnt again while its entry point is already
    # trusted, so nothing after the flags' read starts the preparation over.
    Step.changed = True
    act.step(steps=4)
    assert (len(reads), act._simulation_step_count) == (2, 204)
    assert act.telemetry_log.inp_ref[9:] == [0.5] * 4
    assert len(act.telemetry_log.time) == 13
