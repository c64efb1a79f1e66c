"""The transports while an interpreter ends, and in an interpreter that is not
the main one. Each case runs in a child interpreter with a deadline
(support/teardown.py): it must end with exit status 0 and write nothing to
stderr."""

import pkgutil
import sys

import pytest

import twx_api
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


# Each of the package's modules imported in a second interpreter, while the
# main one's reader runs; then a frame for that reader.
SUBINTERPRETER_PROBE = r"""
import os, pty, sys, threading, tty
from twx_api.twx_over_usb import TwxOverUsb

config, names = sys.argv[1], sys.argv[2].split(",")
master, slave = pty.openpty()
tty.setraw(slave)
bus = TwxOverUsb(os.ttyname(slave))
delivered = threading.Event()
bus.set_callback(16, lambda *args: delivered.set())

code = f'''
import importlib, os
for name in {names!r}:
    try:
        importlib.import_module("twx_api." + name)
        os.write(1, f"{{name}}: imported\\n".encode())
    except ImportError as e:
        os.write(1, f"{{name}}: {{e}}\\n".encode())
'''
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    interp = interpreters.create(config)
    assert interpreters.exec(interp, code) is None
else:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(**({"isolated": config == "isolated"} if sys.version_info >= (3, 12) else {}))
    interpreters.run_string(interp, code)
interpreters.destroy(interp)

os.write(master, bytes([0xFE, 0x10, 0x00, 0x01, 0x2A, 0xFD]))
print("delivered" if delivered.wait(5) else "nothing delivered")
bus.close()
"""

MODULES = sorted(m.name for m in pkgutil.iter_modules(twx_api.__path__))


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_only_the_main_interpreter_imports_the_modules(config):
    """Every module refuses another interpreter, legacy-configured ones too, so that one ending cannot stop the main
    interpreter's readers."""
    if config == "isolated" and sys.version_info < (3, 12):
        pytest.skip("interpreters of their own configuration came with 3.12")
    assert len(MODULES) >= 10
    status, out, err = run_child(SUBINTERPRETER_PROBE, config, ",".join(MODULES))
    assert (status, err) == (0, "")
    *imports, delivery = out.splitlines()
    assert delivery == "delivered"
    ours = "{0}: {0}: twx_api can only be imported in the main interpreter, not in a subinterpreter"
    # An interpreter of its own configuration from 3.13 on refuses the modules itself, as they declare.
    theirs = "{0}: module twx_api.{0} does not support loading in subinterpreters"
    refusal = theirs if config == "isolated" and sys.version_info >= (3, 13) else ours
    assert imports == [refusal.format(name) for name in MODULES]
