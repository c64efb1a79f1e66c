#!/usr/bin/env python3
"""Cost of the virtual actuator's step, beside a plain-Python tick and the
twin's C-loop floor, all in one run on one bundled twin.

    PYTHONPATH=build/dev/pkg python3 bench/bench_virtual.py [MODEL]

Measures:
  - step(steps=20000) (a) without feedback items and (b) with 10 items at
    1 kHz and a no-op callback, for the virtual actuator and for the same tick
    written in plain Python (bench/virtual_baseline.py), each beside the C
    loop that only steps the twin (bench/twin_loop.c). Each timed run is made
    in a fresh process (best of 5, the kinds taking turns) after 500 warm-up
    ticks on a log then dropped, as a user's simulation runs: nearly all of
    its telemetry lands in memory new to the process. The same ticks
    repeated in one process with a fresh log each round follow, where freed
    memory is partly handed out again;
  - short calls, as controllers make them: step(steps=20) (a 1 kHz
    controller on a 20 kHz twin), step(steps=1) (a lockstep simulation), and
    a closed-loop tick (the newest logged position read, change_setpoint,
    step(steps=1)), each against the same calls on the plain-Python tick, in
    this process, the kinds taking turns (best of SHORT_ROUNDS rounds), beside
    the same ticks in one call, measured the same way: the figure a short
    call can at best come near;
  - the real-time factor: simulated seconds per wall second;
  - two floors of the log from C: 65 lists filled by the interpreter's
    append with 50 new floats a tick, and 65 lists reserved once holding as
    many new floats a tick as the actuator's own log (the rest shared): the
    latter plus the twin's C loop bounds what any tick writing such a log
    can reach;
  - the minor page faults per tick and the system's cost of one fresh page:
    where a page fault is dear, the fresh memory the telemetry fills costs
    a large share of the tick, whoever fills it;
  - telemetry bytes held per tick, by the resident-memory growth of a child
    process running 50000 ticks (in one call, and in calls of 20 and of 1
    tick), and by the sizes of the log's objects;
  - Python frames entered per tick (a profile hook counting calls) while
    nothing is overridden; the only frames expected are the callback's own;
  - other threads during a long step: the wakes per second of a thread that
    sleeps 1 ms in a loop, idle and during one step(steps=LONG_STEPS) of the
    actuator and of the plain-Python tick, with its longest gap.
The ratios are of times measured in this run.
"""

import ctypes
import gc
import math
import mmap
import os
import resource
import subprocess
import sysconfig
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from support.twins import PlainTwin, bundled_twin, c_library  # noqa: E402

import virtual_baseline  # noqa: E402
from benchutil import twin_loop  # noqa: E402
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual, VirtualActuatorLog  # noqa: E402

STEPS = 20_000
WARM_STEPS = 500
REPEATS = 5
MEM_STEPS = 50_000
LONG_STEPS = 300_000
SHORT_TICKS = 20_000  # ticks per round of short calls
SHORT_ROUNDS = 7
ITEMS = [TavricActuatorVirtual.TWX_Items[name] for name in (
    "ENCODER_INT", "SPEED_FB", "TORQUE_SENS", "POSITION_REF", "SPEED_REF",
    "IQ_REF", "IQ_FB", "TORQUE_REF", "TORQUE_FB", "TEMP_MOTOR")]


def noop(address, feedback):
    pass


def virtual(model, items):
    act = TavricActuatorVirtual()
    act.set_actuator(model)
    act.connect()
    act.start()
    act.change_position_setpoint(1.0)
    if items:
        act.set_feedback_items(ITEMS)
        act.set_feedback_rate(TavricActuatorVirtual.Rates.RATE_1KHZ)
        act.set_feedback_callback(noop)
    act.step()
    return act


def plain(model, items):
    act = virtual_baseline.PlainVirtualActuator(bundled_twin(model))
    act.setpoint = 1.0
    if items:
        act.set_feedback_items(ITEMS)
        act.set_feedback_rate_divider(20)
        act.set_feedback_callback(noop)
    act.step()
    return act


def timed(fn, usage=None):
    """Wall time of fn(); with a dict, also adds the minor page faults it
    took to usage["faults"]."""
    gc.collect()
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t0 = time.perf_counter()
    fn()
    wall = time.perf_counter() - t0
    if usage is not None:
        usage["faults"] = usage.get("faults", 0) + resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
    return wall


def fault_cost():
    """Seconds the system takes to hand out one fresh page on its first
    write: every new byte of telemetry pays a share of it, whoever writes."""
    size, page = 64 << 20, mmap.PAGESIZE
    best = math.inf
    for _ in range(3):
        with mmap.mmap(-1, size) as m:
            passes = []
            for _ in range(2):  # the second pass: the loop alone, pages present
                t0 = time.perf_counter()
                for i in range(0, size, page):
                    m[i] = 1
                passes.append(time.perf_counter() - t0)
        best = min(best, (passes[0] - passes[1]) / (size // page))
    return best


def one_run(kind, model):
    """Run in a fresh child: wall seconds and minor page faults of one run of
    STEPS ticks, nearly all of whose memory is new to the process."""
    if kind.startswith(("virtual", "plain")):
        make, items = (virtual if kind.startswith("virtual") else plain), kind.endswith("-b")
        act = make(model, items)
        # A few ticks first, on a log then dropped: what runs only once per
        # process is not a tick's cost.
        act.step(steps=WARM_STEPS)
        if kind.startswith("virtual"):
            act.telemetry_log = VirtualActuatorLog(TIME_STEP=act.get_sim_time_step_s())
        else:
            act.log = virtual_baseline.PlainLog(act.log.TIME_STEP)
        usage = {}
        wall = timed(lambda: act.step(steps=STEPS), usage)
        return wall, usage["faults"]
    fresh, reserve = (50, False) if kind == "list" else (int(kind.split(":")[1]), True)
    fn = list_filler()
    lists = [[] for _ in range(65)]
    usage = {}
    wall = []
    timed(lambda: wall.append(fn(lists, STEPS, fresh, reserve)), usage)
    return wall[0], usage["faults"]


def short_calls(act, kind):
    """A function running SHORT_TICKS ticks in the short calls of `kind`."""
    step, log = act.step, (act.telemetry_log if hasattr(act, "telemetry_log") else act.log)
    if kind == "one call":
        def run():
            step(steps=SHORT_TICKS)
    elif kind == "steps=20":
        def run():
            for _ in range(SHORT_TICKS // 20):
                step(steps=20)
    elif kind == "steps=1":
        def run():
            for _ in range(SHORT_TICKS):
                step(steps=1)
    else:
        change = act.change_setpoint
        positions = log.pos_fb

        def run():
            for _ in range(SHORT_TICKS):
                change(1.0 - 0.5 * positions[-1])
                step(steps=1)
    return run


def time_short(model):
    """Best wall time of SHORT_TICKS ticks in short calls, per kind, for the
    actuator and the baseline, the kinds taking turns in this process."""
    kinds = ("one call", "steps=20", "steps=1", "closed loop")
    best = {(k, who): math.inf for k in kinds for who in ("virtual", "plain")}
    for _ in range(SHORT_ROUNDS):
        for k in kinds:
            for who, make in (("virtual", virtual), ("plain", plain)):
                act = make(model, False)
                act.step(steps=WARM_STEPS)
                best[k, who] = min(best[k, who], timed(short_calls(act, k)))
                if who == "virtual":
                    act.disconnect()
                del act
    return kinds, best


def time_case(model, items):
    """Best wall time of step(steps=STEPS) for the actuator and the baseline,
    taking turns in this process."""
    act, base = virtual(model, items), plain(model, items)
    best_v = best_p = math.inf
    for _ in range(REPEATS):
        act.telemetry_log = VirtualActuatorLog(TIME_STEP=act.get_sim_time_step_s())
        base.log = virtual_baseline.PlainLog(base.log.TIME_STEP)
        best_v = min(best_v, timed(lambda: act.step(steps=STEPS)))
        best_p = min(best_p, timed(lambda: base.step(steps=STEPS)))
    act.disconnect()
    return best_v, best_p


def best_runs(kinds, model):
    """Each kind REPEATS times, one fresh child a run, the kinds taking turns:
    no run inherits memory another freed. The best time of each, and its
    page faults per tick."""
    best = {k: (math.inf, 0) for k in kinds}
    for _ in range(REPEATS):
        for k in kinds:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--time", k, model],
                                 capture_output=True, text=True, check=True, timeout=600)
            wall, faults = map(float, out.stdout.split()[-2:])
            best[k] = min(best[k], (wall, faults / STEPS))
    return best


def time_floor(model):
    twin = PlainTwin(bundled_twin(model))
    twin.warm_up()
    twin.inp.Enable, twin.inp.Reference = True, 1.0
    step_addr = ctypes.cast(twin.lib.DT_step, ctypes.c_void_p).value
    loop = twin_loop()
    return min(loop(step_addr, ctypes.addressof(twin.model), STEPS) for _ in range(REPEATS))


def count_frames(act, steps):
    """Python frames entered during one step call (a profile hook)."""
    calls = {}

    def hook(frame, event, arg):
        if event == "call":
            name = frame.f_code.co_name
            calls[name] = calls.get(name, 0) + 1

    sys.setprofile(hook)
    try:
        act.step(steps=steps)
    finally:
        sys.setprofile(None)
    return calls


def waker_rate(busy):
    """Wakes per second of a thread that sleeps 1 ms in a loop while busy()
    runs, and its longest gap between two wakes, in seconds."""
    stop, started = threading.Event(), threading.Event()
    wakes = []

    def waker():
        started.set()
        while not stop.is_set():
            time.sleep(0.001)
            wakes.append(time.perf_counter())

    thread = threading.Thread(target=waker, daemon=True)
    thread.start()
    started.wait()
    time.sleep(0.01)
    t0 = time.perf_counter()
    busy()
    t1 = time.perf_counter()
    stop.set()
    thread.join()
    during = [t0] + [t for t in wakes if t0 <= t <= t1] + [t1]
    return (len(during) - 2) / (t1 - t0), max(b - a for a, b in zip(during, during[1:]))


def deep_bytes(log, names):
    """Bytes of the log's lists and of the element objects they hold, each
    object counted once (True, False and the cached small integers are the
    interpreter's, not counted)."""
    total, seen = 0, set()
    for name in names:
        values = getattr(log, name)
        total += sys.getsizeof(values)
        for v in values:
            if id(v) not in seen and (type(v) is float or (type(v) is int and not -5 <= v <= 256)):
                seen.add(id(v))
                total += sys.getsizeof(v)
    return total


LIST_FLOOR_C = r"""
#include <Python.h>
/* ticks(lists, n, fresh, reserve): per tick one value to every list, a new
   float to the first `fresh` of them and True to the others; with reserve,
   each list is first given room for all n values and filled in place,
   otherwise it grows by the interpreter's append. Returns seconds. */
#include <time.h>
double ticks(PyObject *lists, long n, long fresh, int reserve) {
    struct timespec t0, t1;
    Py_ssize_t k = PyList_GET_SIZE(lists);
    double x = 0.0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (reserve)
        for (Py_ssize_t i = 0; i < k; i++) {
            PyListObject *l = (PyListObject *)PyList_GET_ITEM(lists, i);
            l->ob_item = PyMem_Realloc(l->ob_item, sizeof(PyObject *) * n);
            l->allocated = n;
        }
    for (long t = 0; t < n; t++)
        for (Py_ssize_t i = 0; i < k; i++) {
            PyObject *v = i < fresh ? PyFloat_FromDouble(x += 1e-3) : (Py_INCREF(Py_True), Py_True);
            PyObject *l = PyList_GET_ITEM(lists, i);
            if (reserve) {
                ((PyListObject *)l)->ob_item[t] = v;
                Py_SET_SIZE(l, t + 1);
            } else {
                PyList_Append(l, v);
                Py_DECREF(v);
            }
        }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
}
"""


def list_filler():
    """The C function that fills 65 plain lists for STEPS ticks: what a log
    of plain lists holding so many new floats a tick costs, whoever fills it."""
    # The interpreter's headers by full path: c_library passes no include path.
    header = os.path.join(sysconfig.get_paths()["include"], "Python.h")
    so = c_library("list_floor", LIST_FLOOR_C.replace("<Python.h>", '"%s"' % header))
    fn = ctypes.PyDLL(so).ticks
    fn.argtypes = [ctypes.py_object, ctypes.c_long, ctypes.c_long, ctypes.c_int]
    fn.restype = ctypes.c_double
    return fn


def new_floats_per_tick(log, names):
    """Distinct float objects the log holds, per sample: the new floats a
    tick makes, the shared ones counted once."""
    seen = set()
    for name in names:
        seen.update(id(v) for v in getattr(log, name) if type(v) is float)
    return len(seen) / len(log.time)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child_memory(kind, model, per_call=MEM_STEPS):
    """Run in a child: resident growth per tick over MEM_STEPS ticks, in
    calls of `per_call` ticks."""
    act = virtual(model, False) if kind == "virtual" else plain(model, False)
    gc.collect()
    before = resident_bytes()
    for _ in range(MEM_STEPS // per_call):
        act.step(steps=per_call)
    gc.collect()
    print((resident_bytes() - before) / MEM_STEPS)


def memory_per_tick(kind, model, per_call=MEM_STEPS):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory", kind, model, str(per_call)],
                         capture_output=True, text=True, check=True, timeout=600)
    return float(out.stdout.split()[-1])


def main():
    model = sys.argv[1] if len(sys.argv) > 1 else "YL40"
    floor = time_floor(model)
    # The log floor holds as many new floats a tick as the actuator's own
    # log in case (a) (the rest shared), in lists reserved once.
    probe = virtual(model, False)
    probe.step(steps=STEPS)
    fresh = round(new_floats_per_tick(probe.telemetry_log, virtual_baseline.LIST_FIELDS))
    dt = probe.get_sim_time_step_s()
    probe.disconnect()
    del probe
    log_kind = "log:%d" % fresh
    best = best_runs(["virtual-a", "plain-a", "virtual-b", "plain-b", "list", log_kind], model)
    per_fault = fault_cost()

    print("twin %s, step(steps=%d), best of %d fresh processes each, step %g s" % (model, STEPS, REPEATS, dt))
    print("%-52s %9s %9s %9s %9s %9s" % ("", "ns/tick", "vs plain", "x floor", "RTF", "faults"))

    def row(label, kind, plain_kind=None):
        t, faults = best[kind] if kind else (floor, 0.0)
        speedup = "%.2fx" % (best[plain_kind][0] / t) if plain_kind else ""
        print("%-52s %9.1f %9s %9.2f %9.0f %9.3f" % (label, t / STEPS * 1e9, speedup, t / floor, STEPS * dt / t,
                                                      faults))

    row("C-loop floor (twin step only)", None)
    row("list floor (65 appends, 50 new floats, in C)", "list")
    row("log floor (65 slots reserved, %d new floats, in C)" % fresh, log_kind)
    for label, case in (("(a) no items", "a"), ("(b) 10 items, 1 kHz, no-op callback", "b")):
        row("%s: plain Python" % label, "plain-" + case)
        row("%s: virtual actuator" % label, "virtual-" + case, "plain-" + case)
    print("(a) the two floors together (the twin's C loop and the log floor): %.1f ns/tick, %.2fx plain Python"
          % ((floor + best[log_kind][0]) / STEPS * 1e9, best["plain-a"][0] / (floor + best[log_kind][0])))

    print("a fresh page costs the system %.2f us on its first write; faults above are per tick" % (per_fault * 1e6))

    # The same ticks repeated in one process, a fresh log each round: the
    # memory freed by the previous round is partly handed out again.
    print("in one process, %d rounds, a fresh log each round:" % REPEATS)
    for label, items in (("(a) no items", False), ("(b) 10 items, 1 kHz, no-op callback", True)):
        v, p = time_case(model, items)
        print("  %-50s %7.1f against %7.1f ns/tick: %.2fx" % (label, v / STEPS * 1e9, p / STEPS * 1e9, p / v))

    # Short calls, as controllers make them.
    kinds, short = time_short(model)
    print("short calls, %d ticks a round, best of %d rounds in this process, no items:" % (SHORT_TICKS, SHORT_ROUNDS))
    for k, label in (("one call", "step(steps=%d) in one call, per tick" % SHORT_TICKS),
                     ("steps=20", "step(steps=20), per tick"), ("steps=1", "step(steps=1), per call"),
                     ("closed loop", "closed-loop tick (read, change_setpoint, step(steps=1))")):
        v, p = short[k, "virtual"], short[k, "plain"]
        print("  %-50s %7.1f against %7.1f ns: %.2fx" % (label, v / SHORT_TICKS * 1e9, p / SHORT_TICKS * 1e9, p / v))

    # Other threads while a long step runs.
    idle, idle_gap = waker_rate(lambda: time.sleep(0.3))
    print("a thread waking every 1 ms: idle %.0f wakes/s (longest gap %.1f ms); during one step(steps=%d):"
          % (idle, idle_gap * 1e3, LONG_STEPS))
    for label, make in (("virtual actuator", virtual), ("plain Python", plain)):
        act = make(model, False)
        rate, gap = waker_rate(lambda: act.step(steps=LONG_STEPS))
        print("  %-50s %7.0f wakes/s, %3.0f%% of idle, longest gap %.1f ms" % (label, rate, rate / idle * 100,
                                                                               gap * 1e3))
        if label == "virtual actuator":
            act.disconnect()
        del act
        gc.collect()

    # Telemetry held per tick.
    act = virtual(model, False)
    base = plain(model, False)
    act.step(steps=STEPS)
    base.step(steps=STEPS)
    names = virtual_baseline.LIST_FIELDS
    print("telemetry bytes per tick (object sizes): virtual %.0f, plain lists %.0f"
          % (deep_bytes(act.telemetry_log, names) / (STEPS + 1), deep_bytes(base.log, names) / (STEPS + 1)))
    print("telemetry bytes per tick (resident growth over %d ticks): virtual %.0f, plain lists %.0f"
          % (MEM_STEPS, memory_per_tick("virtual", model), memory_per_tick("plain", model)))
    for per_call in (20, 1):
        print("  the same in calls of step(steps=%d): virtual %.0f, plain lists %.0f"
              % (per_call, memory_per_tick("virtual", model, per_call), memory_per_tick("plain", model, per_call)))

    # Python frames per tick while nothing is overridden.
    calls_a = count_frames(act, STEPS)
    act.set_feedback_items(ITEMS)
    act.set_feedback_rate(TavricActuatorVirtual.Rates.RATE_1KHZ)
    act.set_feedback_callback(noop)
    calls_b = count_frames(act, STEPS)
    act.disconnect()
    for label, calls in (("(a)", calls_a), ("(b)", calls_b)):
        others = sum(n for name, n in calls.items() if name != "noop")
        print("Python frames in step(steps=%d) %s: %d callback, %d other (%.4f per tick)%s"
              % (STEPS, label, calls.get("noop", 0), others, others / STEPS,
                 "" if not others else "  " + ", ".join("%s x%d" % kv for kv in sorted(calls.items()))))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--short":
        kinds, short = time_short(sys.argv[2] if len(sys.argv) > 2 else "YL40")
        for k in kinds:
            v, p = short[k, "virtual"], short[k, "plain"]
            print("%-12s virtual %7.1f plain %7.1f ns/tick: %.2fx" % (k, v / SHORT_TICKS * 1e9, p / SHORT_TICKS * 1e9,
                                                                       p / v))
    elif len(sys.argv) > 1 and sys.argv[1] == "--memory":
        child_memory(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--time":
        print("%r %d" % one_run(sys.argv[2], sys.argv[3]))
    else:
        main()
