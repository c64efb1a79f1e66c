"""Long stress run of a busy link's stops: close, disconnect and unplug under a sending thread.

Each trial reconnects the transport to the emulated adapter, sends pings from
a second thread without pause (the adapter answers each one, so the reader is
busy too), stops the link by close, disconnect or an unplug, and lets the
sender run on until it sees the stopped link. The script prints what it
counted: trials, frames written and refused, and every exception seen by
each thread. Exit status 1 when any outcome breaks the promise (anything on
the stopping or the reader thread; on the sender anything but written,
refused as not connected, or pyserial's SerialException after an unplug).

    PYTHONPATH=build/dev/pkg python3 bench/stress_link.py [--trials N] [--unplug-every K] [--seed S]

The reader's fuzz test runs long with TWX_FUZZ_FRAMES=1000000 on tests/test_reader_fuzz.py.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from support.link_stress import run_stop_trials  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trials", type=int, default=5000)
    ap.add_argument("--unplug-every", type=int, default=10, help="every K-th trial unplugs the adapter (0: never)")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()

    t0 = time.monotonic()
    counts = run_stop_trials(args.trials, seed=args.seed, unplug_every=args.unplug_every)
    elapsed = time.monotonic() - t0
    print(f"stop trials under a sending thread, reconnecting between them ({elapsed:.1f} s)")
    print(counts.report())
    faults = counts.faults()
    print("faults: " + (", ".join(f"{k} x{v}" for k, v in faults.items()) if faults else "none"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
