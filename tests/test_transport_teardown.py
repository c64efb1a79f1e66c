"""The transports while an interpreter ends. Each case runs in a child interpreter with a deadline
(support/teardown.py): it must end with exit status 0 and write nothing to
stderr."""

import pytest

from support.teardown import run_child

pytestmark = pytest.mark.timeout(90)

# A finaliser run while the interpreter finalises removes one callback and
# sets another on a bus whose lock may be kept for good by a thread cut off
# inside it, then writes what the bus's table holds.
TEARDOWN_PROBE = r"""
import os, pty, sys, threading, tty
from support.teardown import at_teardown
from twx_api._transport import TwxTransport
from twx_api.twx_over_usb import TwxOverUsb

cut_off, when = sys.argv[1:]
inside, never = threading.Event(), threading.Event()

def stuck():
    inside.set()
    never.wait()

if cut_off == "reader":
    master, slave = pty.openpty()
    tty.setraw(slave)
    bus = TwxOverUsb(os.ttyname(slave))
    def callback(*args):
        bus.remove_callback(17)  # queued on the reader's hold: it never returns to apply it
        stuck()
    bus.set_callback(16, callback)
    bus.set_callback(17, print)
    os.write(master, bytes([0xFE, 0x10, 0x00, 0x01, 0x2A, 0xFD]))
else:
    class OwnBus(TwxTransport):
        def connect(self, port=None):
            return True
        def disconnect(self):
            pass
        is_connected = False
    bus = OwnBus()
    bus.set_callback(16, print)
    bus.set_callback(17, print)
    if cut_off == "own-lock":  # the bus's own code dispatches under its lock
        def dispatch():
            with bus._lock:
                stuck()
        threading.Thread(target=dispatch, daemon=True).start()
    else:
        inside.set()
assert inside.wait(5)

def change(bus=bus, write=os.write):
    bus.remove_callback(16)
    bus.set_callback(18, write)
    write(1, b"%r\n" % bus._callbacks.keys())
at_teardown(change, when)
"""


@pytest.mark.parametrize(
    "cut_off, when, left",
    [
        # after the interpreter has let go of its dictionary, where the transports' shared state was kept
        ("nothing", "last", [17, 18]),
        # the library's reader is cut off inside a callback: what it queued is applied first
        ("reader", "collected", [18]),
        ("reader", "last", [18]),
        # a bus of the user's own is cut off inside its own dispatch, which holds the lock
        ("own-lock", "collected", [17, 18]),
        ("own-lock", "last", [17, 18]),
    ],
)
def test_a_finaliser_at_teardown_changes_registrations_without_waiting(cut_off, when, left):
    """The state the transports share outlives every finaliser, and a lock that a thread cut off inside a callback
    keeps for good is not waited for once the interpreter finalises."""
    status, out, err = run_child(TEARDOWN_PROBE, cut_off, when)
    assert (status, err, out) == (0, "", f"dict_keys({left})\n")
