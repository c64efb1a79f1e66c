#!/usr/bin/env python3
"""Many twin wrappers made, initialised, stepped, terminated and dropped in a
loop, as a parameter sweep or a long test session makes virtual actuators.

    PYTHONPATH=build/dev/pkg python3 bench/stress_twins.py [--cycles N] [--steps N] [--model YL40]

After a warm-up it counts at checkpoints, each after full collections: live
objects (gc.get_objects), blocks of the interpreter's allocator, bytes in use
in the C allocator (glibc's mallinfo2, where there is one), the resident size
of the process with the share of the mapped library copies, and the wrappers'
temporary directories left on disk; then prints each count per wrapper cycle
between the first and the last checkpoint.

A loaded library copy is never unloaded, by design: its mapping and the
dynamic loader's record of it stay. The same counts are taken, in the same
run, over a loop that only copies and loads the library the same number of
times, so the wrappers' figures can be read against what the copies alone
keep. The resident size also moves with the allocators' fragmentation; the
bytes in use are the steadier measure.
"""

import argparse
import ctypes
import gc
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from support import twins  # noqa: E402

from twx_api._twin_runtime import ActuatorWrapper  # noqa: E402

CHECKPOINTS = 4


def collect():
    # A library handle and the functions it hands out refer to each other,
    # so what they reach goes one full collection after them.
    for _ in range(3):
        gc.collect()


def _mallinfo():
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    fn.restype = MallInfo2
    fn.argtypes = []
    return fn


MALLINFO = _mallinfo()


def malloc_in_use():
    if MALLINFO is None:
        return 0
    info = MALLINFO()
    return info.uordblks + info.hblkhd


def resident(copies_root):
    """(resident bytes of the whole process, of which the library copies under copies_root)."""
    total = copies = 0
    in_copy = False
    with open("/proc/self/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                in_copy = copies_root in line
            elif first == "Rss:":
                size = int(line.split()[1]) * 1024
                total += size
                if in_copy:
                    copies += size
    return total, copies


def snapshot(root):
    collect()
    total, copies = resident(root)
    return {"objects": len(gc.get_objects()), "blocks": sys.getallocatedblocks(), "malloc": malloc_in_use(),
            "rss": total, "rss_copies": copies, "dirs": len(os.listdir(root))}


def run(label, cycle, cycles, warmup, root):
    for _ in range(warmup):
        cycle()
    rows = [(0, snapshot(root))]
    per = max(1, cycles // CHECKPOINTS)
    done = 0
    t0 = time.perf_counter()
    while done < cycles:
        n = min(per, cycles - done)
        for _ in range(n):
            cycle()
        done += n
        rows.append((done, snapshot(root)))
    elapsed = time.perf_counter() - t0
    print("%s: %d cycles, %.2f ms each" % (label, cycles, elapsed / cycles * 1e3))
    print("  %8s %10s %10s %12s %12s %14s %6s" % ("cycles", "objects", "blocks", "malloc kB", "rss kB",
                                                  "rss copies kB", "dirs"))
    for done, s in rows:
        print("  %8d %10d %10d %12d %12d %14d %6d" % (done, s["objects"], s["blocks"], s["malloc"] // 1024,
                                                      s["rss"] // 1024, s["rss_copies"] // 1024, s["dirs"]))
    first, last = rows[0][1], rows[-1][1]
    return {k: (last[k] - first[k]) / cycles for k in first}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, default=2000, help="cycles counted (default 2000)")
    ap.add_argument("--warmup", type=int, default=200, help="cycles before the first checkpoint (default 200)")
    ap.add_argument("--steps", type=int, default=100, help="steps per wrapper after initialisation (default 100)")
    ap.add_argument("--model", default="YL40")
    args = ap.parse_args()

    files = twins.bundled_twin(args.model)
    root = tempfile.mkdtemp(prefix="twx-stress-")

    def wrapper_cycle():
        w = ActuatorWrapper(files.library, files.bindings)
        w.initialize()
        for _ in range(args.steps):
            w.step(0.1, 0.01)
        w.terminate()

    def copy_only_cycle():
        # What a wrapper keeps by design: one more loaded copy of the library.
        d = tempfile.mkdtemp()
        ctypes.CDLL(shutil.copy2(files.library, d), mode=ctypes.RTLD_LOCAL).DT_step
        shutil.rmtree(d)

    tempfile.tempdir = root  # the private copies go here, to be counted
    try:
        wrapper = run("wrappers of %s (create, initialize, %d steps, terminate)" % (args.model, args.steps),
                      wrapper_cycle, args.cycles, args.warmup, root)
        copies = run("library copies only (copy and load)", copy_only_cycle, args.cycles, args.warmup, root)
    finally:
        tempfile.tempdir = None
        shutil.rmtree(root, ignore_errors=True)

    print("per cycle:                      %12s %14s" % ("wrapper", "copy only"))
    for key, name, fmt in (("objects", "live objects", "%12.2f %14.2f"),
                           ("blocks", "interpreter allocator blocks", "%12.2f %14.2f"),
                           ("malloc", "C allocator bytes in use", "%12.0f %14.0f"),
                           ("rss", "resident bytes", "%12.0f %14.0f"),
                           ("rss_copies", "  of which the copies' pages", "%12.0f %14.0f"),
                           ("dirs", "temporary directories left", "%12.2f %14.2f")):
        print(("  %-29s " + fmt) % (name, wrapper[key], copies[key]))
    if MALLINFO is None:
        print("(no mallinfo2 here: C allocator bytes not counted)")


if __name__ == "__main__":
    main()
