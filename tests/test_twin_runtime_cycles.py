"""Twin wrappers made and dropped in a loop leave nothing behind but the
mapped library copies: no live objects, no temporary directories."""

import ctypes
import gc
import shutil

import pytest

from support.twin_runtime import files, tmproot  # noqa: F401
from twx_api._twin_runtime import ActuatorWrapper

pytestmark = pytest.mark.timeout(60)

CYCLES = 40


def collect():
    """Full collections until they settle: a library handle and the functions
    it hands out refer to each other, so what they reach goes one collection
    after them."""
    for _ in range(3):
        gc.collect()


def live_objects():
    collect()
    return len(gc.get_objects())


def cycle(files):
    w = ActuatorWrapper(files.library, files.bindings)
    w.initialize()
    for _ in range(10):
        w.step(0.1, 0.01)
    w.terminate()


def test_wrapper_cycles_leave_no_objects_or_directories(files, tmproot):
    for _ in range(5):  # first-use caches of the interpreter and of ctypes
        cycle(files)
    before = live_objects()
    for _ in range(CYCLES):
        cycle(files)
    grown = live_objects() - before
    # One wrapper's bindings module, handle, functions and structure and
    # pointer types are about 430 objects; a few may be in flight.
    assert grown < 100, "%d objects left by %d wrapper cycles" % (grown, CYCLES)
    assert list(tmproot.iterdir()) == []


@pytest.mark.parametrize("kept", ["model", "inp"])
def test_kept_twin_objects_keep_their_pointer_types(files, kept):
    """Whatever outlives its wrapper still meets the pointer types it was
    made with: a new pointer to one of its structures is of the type that
    its fields and pointers already use."""
    w = ActuatorWrapper(files.library, files.bindings)
    w.initialize()
    obj = getattr(w, kept)
    if kept == "model":
        record_type = type(obj.blockIO.contents)
        field_type = dict(type(obj)._fields_)["blockIO"]
    else:
        record_type, field_type = type(obj), type(obj._b_base_)
    copy_dir = w.tmp_dir  # a wrapper dropped unterminated leaves it; the test removes it below
    del w
    collect()
    shutil.rmtree(copy_dir)
    assert ctypes.POINTER(record_type) is field_type
    if kept == "model":
        obj.blockIO = ctypes.pointer(record_type())  # refused if the field's pointer type were another
