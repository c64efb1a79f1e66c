"""The transport base and the USB transport's base: one contract, two classes."""

import importlib
import inspect
import logging
import sys
import threading

import pytest

from support.helpers import FailingExitLock
from support.plain import bare_instance, plain_class_source, plain_python, type_error_text
from support.teardown import run_child
from twx_api._transport import TwxTransport
from twx_api._twx import TWX

pytestmark = pytest.mark.timeout(20)

BASES = [pytest.param(TwxTransport, id="TwxTransport"), pytest.param(TWX, id="TWX")]


def concrete(base):
    """A minimal transport on top of a base, counting lifecycle calls."""

    class Fake(base):
        def __init__(self, connected=False, **kwargs):
            super().__init__(**kwargs)
            self.connected = connected
            self.calls = []

        def connect(self, port=None):
            self.calls.append("connect")
            self.connected = True
            return True

        def disconnect(self):
            self.calls.append("disconnect")
            self.connected = False

        @property
        def is_connected(self):
            return self.connected

    return Fake


@pytest.fixture
def make():
    """Instances of a bare base; their finaliser (which raises by design) is silenced afterwards."""
    made = []

    def make(base, *args, **kwargs):
        made.append(base(*args, **kwargs))
        return made[-1]

    yield make
    for t in made:
        t.__class__ = type("Quiet", (type(t),), {"disconnect": lambda self: None})


@pytest.mark.parametrize("base", BASES)
class TestConstruction:
    def test_attributes_in_order_and_default_logger(self, base, make):
        t = make(base, 1, "x", port="p", other=3)
        assert list(vars(t)) == ["logger", "_callbacks", "_lock"]
        assert t.logger.name == f"twx_api.{base.__module__.rsplit('.', 1)[-1]}"
        assert t._callbacks == {}
        assert type(t._lock) is type(threading.Lock())

    @pytest.mark.parametrize("given", [logging.getLogger("mine"), None])
    def test_logger_keyword(self, base, make, given):
        t = make(base, "positional", logger=given)
        default = logging.getLogger(f"twx_api.{base.__module__.rsplit('.', 1)[-1]}")
        assert t.logger is (given if given is not None else default)

    def test_instances_do_not_share_state(self, base, make):
        a, b = make(base), make(base)
        a.set_callback(16, print)
        assert b._callbacks == {} and a._lock is not b._lock


@pytest.mark.parametrize("base", BASES)
class TestCallbackTable:
    def test_register_twice_warns_and_replaces(self, base, make, caplog):
        t = make(base)
        t.set_callback(16, print)
        assert caplog.records == []
        t.set_callback(16, len)
        assert [r.getMessage() for r in caplog.records] == ["address 16 already has a callback"]
        assert caplog.records[0].levelno == logging.WARNING
        assert t._callbacks == {16: len}

    def test_remove(self, base, make, caplog):
        t = make(base)
        t.remove_callback(16)
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
            (logging.WARNING, "No callback found for address 16")
        ]
        caplog.clear()
        t.set_callback(16, print)
        t.remove_callback(16.0)
        assert t._callbacks == {} and caplog.records == []

    @pytest.mark.parametrize("address, key", [(16.9, 16), (True, 1), (-3, -3), (10**30, 10**30)])
    def test_address_converted_to_int_key(self, base, make, address, key):
        t = make(base)
        t.set_callback(address, print)
        (stored,) = t._callbacks
        assert stored == key and type(stored) is int

    @pytest.mark.parametrize("method", ["set_callback", "setCallback", "remove_callback", "removeCallback"])
    @pytest.mark.parametrize("address", ["16", None, [16]])
    def test_bad_address_type(self, base, make, method, address, recwarn, caplog):
        t = make(base)
        args = (address, print) if "set" in method.lower() else (address,)
        with pytest.raises(TypeError, match=r"^Argument 'address' has incorrect type \(expected int, got "):
            getattr(t, method)(*args)
        assert t._callbacks == {} and len(recwarn) == 0 and caplog.records == []

    @pytest.mark.parametrize(
        "old, new, args, after",
        [
            ("setCallback", "set_callback", (16, print), {16: print}),
            ("removeCallback", "remove_callback", (16,), {}),
        ],
    )
    def test_deprecated_names(self, base, make, old, new, args, after):
        t = make(base)
        t._callbacks[16] = len
        with pytest.warns(DeprecationWarning) as rec:
            assert getattr(t, old)(*args) is None
        assert [str(w.message) for w in rec] == [f"{old} is deprecated, use {new} instead"]
        assert rec[0].filename == __file__
        assert t._callbacks == after

    def test_which_warning_is_logged_under_the_lock(self, base, make):
        """set_callback warns before it takes _lock, remove_callback while it holds it."""
        seen = []

        class Probe(logging.Handler):
            def emit(self, record):
                seen.append((record.getMessage(), t._lock.locked()))

        logger = logging.getLogger(f"probe.{base.__name__}")
        logger.addHandler(Probe())
        try:
            t = make(base, logger=logger)
            t.set_callback(16, print)
            t.set_callback(16, len)
            t.remove_callback(17)
        finally:
            logger.handlers.clear()
        assert seen == [("address 16 already has a callback", False), ("No callback found for address 17", True)]

    @pytest.mark.parametrize(
        "call, after",
        [(lambda t: t.set_callback(16, print), {16: print}), (lambda t: t.remove_callback(16), {})],
    )
    def test_an_error_leaving_the_lock_reaches_the_caller(self, base, make, monkeypatch, call, after):
        """As from `with self._lock:`: the table is changed, the lock released, the error raised."""
        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

        t = make(base)
        t._callbacks[16] = len
        t._lock = FailingExitLock()
        with pytest.raises(RuntimeError, match="^exit failed$"):
            call(t)
        assert t._callbacks == after and not t._lock.lock.locked() and unraisable == []

    def test_registration_waits_for_a_running_callback(self, base, make):
        """The dispatcher holds _lock while a callback runs; registering waits for it."""
        t = make(base)
        done = threading.Event()
        with t._lock:
            th = threading.Thread(target=lambda: (t.set_callback(16, print), done.set()), daemon=True)
            th.start()
            assert not done.wait(0.1)
            assert t._callbacks == {}
        assert done.wait(2.0)
        assert t._callbacks == {16: print}


# A thread of the parent is inside set_callback's store (its table's
# __setitem__ waits) when the parent forks; only the base module is imported.
# The child's own registration changes must not wait for the lock that thread
# held; the parent prints the child's status, its own table and which of the
# package's modules it imported.
FORK_IN_A_STORE = """
import importlib, os, sys, threading, warnings
from support.helpers import TableThatWaits, forked_status
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads, from 3.12 on
base = getattr(importlib.import_module(sys.argv[1]), sys.argv[2])
inside, release = threading.Event(), threading.Event()

class Bus(base):
    def disconnect(self):
        pass

bus = Bus()
bus._callbacks = TableThatWaits({16: print}, 30, inside, release)
holder = threading.Thread(target=bus.set_callback, args=(30, print))
holder.start()
assert inside.wait(5) and bus._lock.locked()
pid = os.fork()
if pid == 0:
    bus.set_callback(20, print)
    bus.remove_callback(16)
    os._exit(0 if set(bus._callbacks) == {20} else 1)
status = forked_status(pid)
release.set()
holder.join(5)
print(status, sorted(bus._callbacks), sorted(name for name in sys.modules if name.startswith("twx_api")))
"""


@pytest.mark.parametrize("module, cls", [("twx_api._transport", "TwxTransport"), ("twx_api._twx", "TWX")])
def test_a_child_forked_inside_a_store_of_another_thread_changes_registrations(module, cls):
    """A user's transport on a base alone: the child's set_callback and remove_callback complete."""
    status, out, err = run_child(FORK_IN_A_STORE, module, cls)
    assert (status, err, out) == (0, "", f"0 [16, 30] {['twx_api', module]}\n")


@pytest.mark.parametrize("base", BASES)
class TestLifecycle:
    @pytest.mark.parametrize(
        "action, text",
        [
            (lambda t: t.connect(), "connect() method must be implemented in subclasses"),
            (lambda t: t.connect("x"), "connect() method must be implemented in subclasses"),
            (lambda t: t.disconnect(), "disconnect() method must be implemented in subclasses"),
            (lambda t: t.close(), "disconnect() method must be implemented in subclasses"),
            (lambda t: t.is_connected, "is_connected() property must be implemented in subclasses"),
            (lambda t: t.__enter__(), "is_connected() property must be implemented in subclasses"),
        ],
    )
    def test_base_lifecycle_not_implemented(self, base, make, action, text):
        t = make(base)
        with pytest.raises(NotImplementedError) as info:
            action(t)
        assert str(info.value) == text

    @pytest.mark.parametrize("connected, expected", [(False, ["connect", "disconnect"]), (True, ["disconnect"])])
    def test_context_use(self, base, connected, expected):
        t = concrete(base)(connected=connected)
        with pytest.raises(KeyError):
            with t as entered:
                assert entered is t
                raise KeyError("inside")
        assert t.calls == expected

    def test_close_and_finaliser_disconnect(self, base):
        t = concrete(base)(connected=True)
        calls = t.calls
        t.close()
        assert calls == ["disconnect"]
        del t
        assert calls == ["disconnect", "disconnect"]

    def test_operations_in_order(self, base):
        ops = [n for n, v in vars(base).items() if callable(v) or isinstance(v, property)]
        assert [n for n in ops if not n.startswith("_check_")] == [
            "__init__", "__enter__", "__exit__", "__del__", "close",
            "set_callback", "setCallback", "remove_callback", "removeCallback",
            "connect", "disconnect", "is_connected",
        ]  # fmt: skip

    def test_docstrings(self, base):
        assert base.__enter__.__doc__ == "Context manager entry"
        assert base.__exit__.__doc__ == "Context manager exit"
        assert base.__del__.__doc__ == "Destructor to ensure cleanup"
        assert base.set_callback.__doc__ == "Register a callback for a transport address."
        assert base.remove_callback.__doc__ == "Remove a callback for a specific address"
        assert base.__annotations__ == {"logger": logging.Logger}


def test_transport_class_doc():
    assert TwxTransport.__doc__ == "Internal base for connection lifecycle and address-based callbacks."
    assert TwxTransport.__module__ == "twx_api._transport" and TwxTransport.__bases__ == (object,)


@pytest.mark.parametrize(
    "name, value", [("_MSG_START_BYTE", 0xFE), ("_MSG_HEADER_LENGTH", 4), ("_CRC_MAGIC_NUMBER", 0xFD), ("_MAX_PAYLOAD_SIZE", 59)]
)
def test_usb_base_constants(make, name, value):
    assert getattr(make(TWX), name) == value


@pytest.mark.parametrize(
    "method, arg, expected",
    [
        ("_check_twx_id_range", 0, True),
        ("_check_twx_id_range", 16382, True),
        ("_check_twx_id_range", 16383, False),
        ("_check_twx_id_range", -1, False),
        ("_check_twx_id_range", 10**30, False),
        ("_check_twx_payload_size", [], False),
        ("_check_twx_payload_size", [0] * 59, True),
        ("_check_twx_payload_size", [0] * 60, False),
    ],
)
def test_usb_base_checks(make, method, arg, expected):
    assert getattr(make(TWX), method)(arg) is expected


@pytest.mark.parametrize("module, cls", [("_transport", "TwxTransport"), ("_twx", "TWX")])
def test_bare_and_package_names_in_one_process(bare_path, make, module, cls):
    sys.modules.pop(module, None)
    bare = importlib.import_module(module)
    packaged = importlib.import_module(f"twx_api.{module}")
    assert bare is not packaged
    a, b = make(getattr(bare, cls)), make(getattr(packaged, cls))
    a.set_callback(16, print)
    assert b._callbacks == {} and a.logger is b.logger


BASE_SIGNATURES = [
    ("__init__", "(self, *args, **kwargs)"),
    ("__enter__", "(self)"),
    ("__exit__", "(self, exc_type, exc_val, exc_tb)"),
    ("__del__", "(self)"),
    ("close", "(self) -> None"),
    ("set_callback", "(self, address: int, callback) -> None"),
    ("setCallback", "(self, address: int, callback) -> None"),
    ("remove_callback", "(self, address: int) -> None"),
    ("removeCallback", "(self, address: int) -> None"),
    ("connect", "(self, port=None) -> bool"),
    ("disconnect", "(self) -> None"),
]


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("name, signature", BASE_SIGNATURES + [("is_connected", "(self)")])
def test_signatures_and_qualified_names(base, name, signature):
    member = vars(base)[name]
    f = member.fget if isinstance(member, property) else member
    assert str(inspect.signature(f)) == signature
    assert (f.__name__, f.__qualname__, f.__module__) == (name, f"{base.__name__}.{name}", base.__module__)


@pytest.mark.parametrize("name, signature", [("_check_twx_id_range", "(self, address)"), ("_check_twx_payload_size", "(self, data)")])
def test_usb_base_check_signatures(name, signature):
    f = vars(TWX)[name]
    assert str(inspect.signature(f)) == signature and f.__qualname__ == f"TWX.{name}"


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.set_callback(16),
        lambda t: t.setCallback(callback=print),
        lambda t: t.remove_callback(16, 17),
        lambda t: t.removeCallback(addr=16),
        lambda t: t.close(True),
        lambda t: t.__exit__(None, None),
    ],
)
def test_wrong_calls(base, make, recwarn, call):
    """A wrong call fails with what the running interpreter says for the same plain defs."""
    t = make(base)
    message = type_error_text(call, t)
    plain = plain_python(plain_class_source(base.__name__, BASE_SIGNATURES))
    assert message == type_error_text(call, bare_instance(getattr(plain, base.__name__)))
    assert t._callbacks == {} and len(recwarn) == 0
