"""Python code that runs inside a step, from the twin itself (a step hook
through ctypes, as a co-simulation would set one) or from what the step
reads (a value's __float__, a namespace key's __eq__, a finaliser run by a
collection): the direct route does what the call through Python does, in
the same order, and never reads what that code freed.

Each case runs in a child under the debug allocator, on both routes
(support.twin_runtime), and both must print the same."""

import ctypes
import errno

import pytest

from support.twin_runtime import ROUTES, outputs_of_both_routes
from support.twins import build_twin
from twx_api._twin_runtime import ActuatorWrapper

pytestmark = [pytest.mark.timeout(180), pytest.mark.usefixtures("tmproot")]


def same_on_both_routes(script, tmp_path, expected, *args):
    outputs = outputs_of_both_routes(script, tmp_path, *args)
    assert outputs == {route: expected for route in ROUTES}


# A twin whose DT_step calls `hook` (a Python function of the model's
# address) after each step; `calls` counts them.
HOOKED = """
STEP = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
calls = [0]

def hooked(body):
    def hook(model):
        calls[0] += 1
        body(model)
    return STEP(hook)
"""

# At the hook's 100th call, `change` puts something that counts its calls
# where the warm-up's next call of the twin goes through it: every call
# after it does (20002 - 100 in the warm-up, and one step). Then errno as
# ctypes keeps it for the thread.
HOOK_CHANGES_THE_CALL = HOOKED + """
counted = [0]

def count(result=None, *args):
    counted[0] += 1
    return result

def change():
{change}

def body(model):
    if calls[0] == 100:
        change()

hook = hooked(body)
set_step_hook(w._lib, hook)
ctypes.set_errno(0)
w.initialize()
w.step(0.0)
print(calls[0], counted[0], steps_run(), ctypes.get_errno())
"""

CHANGES = {
    # the bindings module's entry point, for a Python function
    "entry-point": """    real = w._lib.DT_step
    w._lib.DT_step = lambda ptr: count() or real(ptr)""",
    # a result check on the entry point
    "errcheck": """    w._lib.DT_step.errcheck = count""",
    # argument types whose converter counts
    "argtypes": """    class Counted:
        @classmethod
        def from_param(cls, obj):
            count()
            return obj

    w._lib.DT_step.argtypes = [Counted]""",
    # ctypes' own pointer, for one that counts
    "pointer": """    real = ctypes.pointer
    ctypes.pointer = lambda obj: count() or real(obj)""",
    # a __call__ on the entry point's class
    "call-on-the-class": """    real = ctypes._CFuncPtr.__call__
    type(w._lib.DT_step).__call__ = lambda self, *args: count() or real(self, *args)""",
    # the entry point's class, for one that swaps errno, and a filter cut-off
    # whose gain underflows in the twin's exp (ERANGE): ctypes keeps it
    "class-with-errno": """    w._lib.DT_step.__class__ = ctypes.CFUNCTYPE(None, ctypes.c_void_p, use_errno=True)
    w.set_filter_cutoffs(speed_cutoff=1e300)""",
}
COUNTED = {"class-with-errno": "20003 0 20003 34\n"}


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_twin_that_changes_the_call_from_its_hook(tmp_path, change):
    twin = build_twin("YL40", step_hook=True)
    script = HOOK_CHANGES_THE_CALL.replace("{change}", CHANGES[change])
    expected = COUNTED.get(change, "20003 19903 20003 0\n")
    same_on_both_routes(script, tmp_path, expected, twin.library, twin.bindings)


# Every 50 calls the hook moves the model's memory (ctypes.resize): each
# next call is given the model where it is now.
HOOK_MOVES_THE_MODEL = HOOKED + """
stale = []

def body(model):
    if model != ctypes.addressof(w.model):
        stale.append(calls[0])
    if calls[0] % 50 == 0:
        ctypes.resize(w.model, ctypes.sizeof(type(w.model)) + 1024 * (calls[0] // 50 % 64 + 1))

hook = hooked(body)
set_step_hook(w._lib, hook)
w.initialize()
print(calls[0], stale[:3], steps_run())
"""

# At the hook's 100th call the wrapper gets another model: the calls after
# it step that one.
HOOK_REPLACES_THE_MODEL = HOOKED + """
first, second = w.model.dwork.contents, new_model()

def body(model):
    if calls[0] == 100:
        w.model = second

hook = hooked(body)
set_step_hook(w._lib, hook)
w.initialize()
print(calls[0], first.step_count, second.dwork.contents.step_count)
"""

# The hook changes the setpoint shadow and the in-port structure, which the
# next step writes: each step's writes are in place before its call.
HOOK_STEERS_THE_NEXT_STEP = HOOKED + """
other = w._lib.Inports_type()
seen = []

def body(model):
    seen.append((w.inp.Reference, w.inp.ref_ff_torque))
    w.set_torque_feedforward(calls[0] * 0.5)
    if calls[0] == 3:
        w.inp = other

hook = hooked(body)
set_step_hook(w._lib, hook)
for i in range(5):
    w.step(i + 0.25)
print(seen, other.Reference, other.ref_ff_torque, steps_run())
"""


@pytest.mark.parametrize("script, expected", [
    (HOOK_MOVES_THE_MODEL, "20002 [] 20002\n"),
    (HOOK_REPLACES_THE_MODEL, "20002 100 19902\n"),
    (HOOK_STEERS_THE_NEXT_STEP,
     "[(0.25, 0.0), (1.25, 0.5), (2.25, 1.0), (3.25, 1.5), (4.25, 2.0)] 4.25 2.5 5\n"),
], ids=["moves-the-model", "replaces-the-model", "steers-the-next-step"])
def test_a_twin_that_calls_python_code(tmp_path, script, expected):
    twin = build_twin("YL40", step_hook=True)
    same_on_both_routes(script, tmp_path, expected, twin.library, twin.bindings)


# A namespace key whose hash meets a name's, and whose __eq__ (once) runs
# `action`: a look-up of that name in that namespace runs it.
COLLIDING = """
class Colliding:
    def __init__(self, name, action):
        self.hash, self.action = hash(name), action

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return False
"""

# A new in-port class whose namespace holds a key meeting "Reference": the
# look-up that finds how Reference is written replaces the wrapper's
# structure, whose last reference that was. The write being made goes to the
# structure read before it, the later ones to the new one.
IN_PORT_CLASS_LOOKUP = COLLIDING + """
other = w._lib.Inports_type()

def swap():
    w.inp = other

base = type(w.inp)
w.inp = type(base)("Inports", (base,), {Colliding("Reference", swap): None})()
w._impedance_speed_reference = 0.5
w.step(1.5, 0.25)
print(other.Reference, other.Load, other.ref_impedance_spd, steps_run())
"""

# The bindings module's namespace holds a key meeting "DT_step" ahead of it:
# looking the entry point up replaces the model, whose last reference that
# was. The step made steps the model read before; the next, the new one.
MODULE_LOOKUP_REPLACES_THE_MODEL = COLLIDING + """
second = new_model()

def swap():
    w.model = second

ns = vars(w._lib)
entry, key = ns.pop("DT_step"), Colliding("DT_step", None)
ns[key] = None
ns["DT_step"] = entry  # compares with the key: armed only now
key.action = swap
w.step(0.0)
w.step(0.0)
print(second.dwork.contents.step_count)
"""

# A collection that a step's own allocation starts (the first step of a new
# in-port class; every allocation collects here) runs a finaliser that
# replaces the wrapper's structure, whose last reference that was. Where the
# collection comes differs between the routes. (The first step makes the
# wrapper's dictionary, an allocation of its own.)
COLLECTION_REPLACES_THE_IN_PORTS = """
other = w._lib.Inports_type()
w.step(0.0)

class Finaliser:
    def __del__(self):
        w.inp = other

base = type(w.inp)
w.inp = type(base)("Inports", (base,), {})()
gc.collect()
gc.disable()
f = Finaliser()
f.cycle = f
del f
gc.set_threshold(1)
gc.enable()
w.step(1.5, 0.25)
gc.set_threshold(700)
print(w.inp is other, steps_run())
"""

# A value's __float__, converted by the first optional in-port's write,
# swaps the in-port structure, puts a setter of its own in front of the next
# field, or gives the wrapper a new dictionary with another model: the
# writes after it and the entry point's call follow.
FLOAT_SWAPS_THE_IN_PORTS = """
first, other = w.inp, w._lib.Inports_type()

class Value:
    def __float__(self):
        w.inp = other
        return 0.25

w._reference_feedforward_torque, w._impedance_speed_reference, w._impedance_acceleration_reference = Value(), 0.5, 0.75
w.step(1.0)
print(first.ref_ff_torque, first.ref_impedance_spd, other.ref_impedance_spd, other.ref_impedance_acel)
"""

FLOAT_PUTS_A_SETTER_ON_THE_CLASS = """
base = type(w.inp)
w.inp = type(base)("Inports", (base,), {})()
written = []

class Value:
    def __float__(self):
        type(w.inp).ref_impedance_spd = property(lambda s: 0.0, lambda s, v: written.append(v))
        return 0.25

w._reference_feedforward_torque, w._impedance_speed_reference, w._impedance_acceleration_reference = Value(), 0.5, 0.75
w.step(1.0)
print(w.inp.ref_ff_torque, written, w.inp.ref_impedance_acel)
"""

FLOAT_GIVES_A_NEW_DICTIONARY = """
first, second = w.model.dwork.contents, new_model()

class Value:
    def __float__(self):
        d = dict(vars(w))
        d["model"] = second
        w.__dict__ = d
        return 0.25

w._reference_feedforward_torque = Value()
w.step(1.0)
print(first.step_count, second.dwork.contents.step_count, w.inp.ref_ff_torque)
"""


@pytest.mark.parametrize("script, expected", [
    (IN_PORT_CLASS_LOOKUP, "0.0 0.25 0.5 1\n"),
    (MODULE_LOOKUP_REPLACES_THE_MODEL, "1\n"),
    (COLLECTION_REPLACES_THE_IN_PORTS, "True 2\n"),
    (FLOAT_SWAPS_THE_IN_PORTS, "0.25 0.0 0.5 0.75\n"),
    (FLOAT_PUTS_A_SETTER_ON_THE_CLASS, "0.25 [0.5] 0.75\n"),
    (FLOAT_GIVES_A_NEW_DICTIONARY, "0 1 0.25\n"),
], ids=["in-port-class-lookup", "module-lookup-replaces-the-model", "collection-replaces-the-in-ports",
        "float-swaps-the-in-ports", "float-puts-a-setter", "float-gives-a-new-dictionary"])
def test_python_code_run_while_a_step_reads(tmp_path, script, expected):
    same_on_both_routes(script, tmp_path, expected)


def test_an_entry_point_of_a_class_that_swaps_errno(files):
    """An entry point whose class is changed for a function type made with
    use_errno (same address) swaps errno around the twin's call, as ctypes
    calls such functions: the twin's exp underflows (a huge filter cut-off)
    and sets ERANGE."""
    w = ActuatorWrapper(files.library, files.bindings)
    w.step(0.0)
    w.set_filter_cutoffs(speed_cutoff=1e300)
    w._lib.DT_step.__class__ = ctypes.CFUNCTYPE(None, ctypes.c_void_p, use_errno=True)
    ctypes.set_errno(0)
    w.step(0.0)
    assert ctypes.get_errno() == errno.ERANGE
    assert w.model.dwork.contents.step_count == 2
