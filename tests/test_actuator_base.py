import collections
import importlib
import importlib.util
import inspect
import logging
import sys
import types
import typing
import warnings

import pytest

from support.plain import bare_instance, plain_class_source, plain_python, type_error_text
import twx_api._protocol as protocol
import twx_api._tavric_actuator_base as base_module
from twx_api._tavric_actuator_base import TavricActuatorBase

ATTRIBUTE_ORDER = [
    "logger", "_address", "_feedback_callback", "_error_callback", "_feedback", "_low_feedback", "_connected",
    "_got_pong", "_got_parameters", "_model", "_parameters", "_can_high_speed", "_current_mode",
]
ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"
SUBCLASS_SENTENCE = ". Subclasses of built-in types are refused; pass the built-in type itself."
STOP_HINT = " Stopping actuator (use set_error_callback to change this behavior)"


class Journal(logging.Handler):
    """Collects log records and stop calls in one sequence, so their order shows."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.events = []

    def emit(self, record):
        self.events.append((record.levelname, record.getMessage()))


class Recorder(TavricActuatorBase):
    def __init__(self, journal, address=16, logger=None):
        super().__init__(address=address, logger=logger)
        self.journal = journal

    def stop(self):
        self.journal.events.append(("STOP", None))


@pytest.fixture
def journal():
    handler = Journal()
    logger = logging.getLogger(f"test_actuator_base.{id(handler)}")
    logger.propagate = False
    logger.addHandler(handler)
    handler.logger = logger
    yield handler
    logger.removeHandler(handler)


# ----------------------------------------------------------------- construction


def test_fresh_object_state():
    a = TavricActuatorBase()
    assert list(vars(a)) == ATTRIBUTE_ORDER
    assert (a.address, a.model, a.connected) == (0, "", False)
    assert a._feedback_callback is None and a._current_mode is None
    assert a._error_callback == a._default_error_callback and a._error_callback.__self__ is a
    assert a.get_feedback() == {} and a.get_feedback() is a.get_feedback()
    assert len({id(a._feedback), id(a._low_feedback), id(a._parameters)}) == 3
    b = TavricActuatorBase()
    assert a._feedback is not b._feedback and a._parameters is not b._parameters


@pytest.mark.parametrize(
    "address, stored",
    [(16, 16), (16.7, 16), (-5, -5), (True, 1), (10**30, 10**30), (16383, 16383)],
)
def test_address_conversion(address, stored):
    a = TavricActuatorBase(address)
    assert a.address == stored and type(a._address) is int


@pytest.mark.parametrize("address, type_name", [("16", "str"), (None, "NoneType"), ([16], "list")])
def test_address_type_error(address, type_name):
    with pytest.raises(TypeError) as exc:
        TavricActuatorBase(address=address)
    assert str(exc.value) == ARG_TYPE.format("address", "int", type_name)


def test_logger_default_is_shared_module_logger_and_explicit_one_is_kept():
    a, b = TavricActuatorBase(), TavricActuatorBase(16)
    assert a.logger is b.logger is logging.getLogger("twx_api._tavric_actuator_base")
    mine = logging.getLogger("mine")
    assert TavricActuatorBase(logger=mine).logger is mine
    assert TavricActuatorBase(logger=None).logger is a.logger


def test_class_surface():
    assert TavricActuatorBase.__doc__ == "Internal shared actuator vocabulary, state, and callbacks."
    assert TavricActuatorBase.__bases__ == (object,)
    assert base_module.__all__ == ["TavricActuatorBase"] and base_module.__doc__ is None
    ann = TavricActuatorBase.__annotations__
    assert ann == {"_MODELS_NAMES": list[str], "logger": logging.Logger, "_address": int, "_model": str}
    docs = {
        "connected": "Return whether the actuator is connected.",
        "address": "Return the TWX address configured at construction time.",
        "model": "Return the actuator model reported by the connected device.",
        "version": "Return version metadata reported by the concrete actuator implementation.",
    }
    for name, doc in docs.items():
        assert vars(TavricActuatorBase)[name].__doc__ == doc
    assert TavricActuatorBase.set_feedback_callback.__doc__.startswith(
        "Set the callback invoked when feedback data is received."
    )
    assert "Callable receiving the actuator address and error data." in TavricActuatorBase.set_error_callback.__doc__
    assert TavricActuatorBase._default_error_callback.__doc__ == "Log actuator errors and stop on severe error codes."
    assert TavricActuatorBase.get_feedback.__doc__ == (
        "Return the latest feedback values.\n\nReturns:\n    The current feedback dictionary."
    )


# ------------------------------------------------------------------- properties


@pytest.mark.parametrize("name", ["connected", "address", "model", "version"])
def test_properties_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(TavricActuatorBase(), name, 1)


@pytest.mark.parametrize(
    "attribute, prop, stored, expected",
    [
        ("_address", "address", None, None),
        ("_address", "address", 16.9, 16),
        ("_address", "address", False, 0),
        ("_model", "model", None, None),
        ("_model", "model", "ZQ70", "ZQ70"),
        ("_connected", "connected", "yes", "yes"),
    ],
)
def test_property_reads_back_stored_value(attribute, prop, stored, expected):
    a = TavricActuatorBase()
    setattr(a, attribute, stored)
    assert getattr(a, prop) == expected
    assert type(getattr(a, prop)) is type(expected)


class Text(str):
    pass


@pytest.mark.parametrize(
    "attribute, read, stored, message",
    [
        ("_address", lambda a: a.address, "16", "Expected int, got str"),
        ("_model", lambda a: a.model, 5, "Expected str, got int"),
        ("_model", lambda a: a.model, Text("YL40"), "Expected str, got Text"),
        ("_feedback", lambda a: a.get_feedback(), [], "Expected dict, got list"),
        ("_feedback", lambda a: a.get_feedback(), collections.OrderedDict(), "Expected dict, got collections.OrderedDict"),
    ],
)
def test_property_refuses_wrong_stored_type(attribute, read, stored, message):
    a = TavricActuatorBase()
    setattr(a, attribute, stored)
    with pytest.raises(TypeError) as exc:
        read(a)
    assert str(exc.value) == message


def test_get_feedback_returns_the_live_dictionary_until_replaced():
    a = TavricActuatorBase()
    seen = a.get_feedback()
    a._feedback[TavricActuatorBase.TWX_Items.SPEED_FB] = 2.0
    assert seen == {TavricActuatorBase.TWX_Items.SPEED_FB: 2.0}
    a._feedback = {}
    assert a.get_feedback() is not seen and seen  # the old object no longer changes
    a._feedback = None
    assert a.get_feedback() is None


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda a: a.version, "version must be implemented by actuator subclasses"),
        (lambda a: a.stop(), "stop() must be implemented by actuator subclasses"),
    ],
)
def test_subclass_obligations(call, text):
    class Partial(TavricActuatorBase):
        pass

    for obj in (TavricActuatorBase(), Partial(address=16, logger=None)):
        with pytest.raises(NotImplementedError) as exc:
            call(obj)
        assert str(exc.value) == text


# ---------------------------------------------------------- address validation


@pytest.mark.parametrize("address, valid", [(15, False), (16, True), (16382, True), (16383, False), (16.9, True), (-1, False)])
def test_is_valid_actuator_address_on_class_and_object(address, valid):
    assert TavricActuatorBase.is_valid_actuator_address(address) is valid
    assert TavricActuatorBase(7).is_valid_actuator_address(address=address) is valid


def test_is_valid_actuator_address_refuses_text_and_looks_up_the_check_at_call_time(monkeypatch):
    with pytest.raises(TypeError) as exc:
        TavricActuatorBase.is_valid_actuator_address("16")
    assert str(exc.value) == ARG_TYPE.format("address", "int", "str")
    seen = []
    monkeypatch.setattr(base_module, "is_valid_actuator_address", lambda a: seen.append(a) or "answer")
    assert TavricActuatorBase.is_valid_actuator_address(20.5) == "answer"
    assert seen == [20] and type(seen[0]) is int


# -------------------------------------------------------------------- callbacks


def test_callback_setters_store_without_checks():
    a = TavricActuatorBase()
    a.set_feedback_callback(print)
    a.set_error_callback("not callable")
    assert a._feedback_callback is print and a._error_callback == "not callable"
    a.set_feedback_callback(None)
    assert a._feedback_callback is None


def test_replaced_error_callback_takes_over_completely(journal):
    a = Recorder(journal, logger=journal.logger)
    got = []
    a.set_error_callback(lambda address, errors: got.append((address, errors)))
    a._error_callback(a.address, {20: "over temperature"})
    assert got == [(16, {20: "over temperature"})] and journal.events == []


def test_low_freq_setter_only_warns():
    a = TavricActuatorBase()
    a.set_feedback_callback(print)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert a.set_low_freq_feedback_callback(len) is None
    assert len(caught) == 1
    w = caught[0]
    assert w.category is DeprecationWarning
    assert str(w.message) == "set_low_freq_feedback_callback is deprecated, use get_items_blocking instead"
    assert w.filename == __file__
    assert a._feedback_callback is print


# --------------------------------------------------------- default error handling


def error_line(address_text, code, text):
    return ("ERROR", f"Actuator 0x{address_text} Error code: {code} - {text}")


@pytest.mark.parametrize(
    "address, address_text, errors, expected",
    [
        (16, "010", {}, []),
        (16, "010", {15: "bus undervoltage"}, [error_line("010", 15, "bus undervoltage")]),
        (
            0,
            "000",
            {16: "a", 17: "b"},
            [
                error_line("000", 16, "a"), ("STOP", None), ("WARNING", "Actuator 0x000" + STOP_HINT),
                error_line("000", 17, "b"), ("STOP", None), ("WARNING", "Actuator 0x000" + STOP_HINT),
            ],
        ),
        (
            0x3FFE,
            "3FFE",
            {0: "x", 16: "y"},
            [error_line("3FFE", 0, "x"), error_line("3FFE", 16, "y"), ("STOP", None),
             ("WARNING", "Actuator 0x3FFE" + STOP_HINT)],
        ),
        (255.9, "0FF", {15.5: 7}, [error_line("0FF", 15.5, 7), ("STOP", None), ("WARNING", "Actuator 0x0FF" + STOP_HINT)]),
    ],
)
def test_default_error_callback_logs_and_stops(journal, address, address_text, errors, expected):
    a = Recorder(journal, logger=journal.logger)
    assert a._error_callback(address, errors) is None
    assert journal.events == expected


def test_default_error_callback_reads_logger_at_each_line(journal):
    a = Recorder(journal, logger=logging.getLogger("unused"))

    class Switch:
        def error(self, msg):
            journal.events.append(("ERROR", msg))
            a.logger = journal.logger  # the warning must go to the new logger

        def warning(self, msg):
            raise AssertionError("old logger used for the warning")

    a.logger = Switch()
    a._default_error_callback(16, {31: "fault"})
    assert journal.events == [error_line("010", 31, "fault"), ("STOP", None), ("WARNING", "Actuator 0x010" + STOP_HINT)]


@pytest.mark.parametrize(
    "address, errors, message",
    [
        (16, None, ARG_TYPE.format("errors", "dict", "NoneType")),
        (16, [(16, "x")], ARG_TYPE.format("errors", "dict", "list")),
        (16, collections.OrderedDict({16: "x"}), ARG_TYPE.format("errors", "dict", "collections.OrderedDict") + SUBCLASS_SENTENCE),
        ("16", {16: "x"}, ARG_TYPE.format("address", "int", "str")),
    ],
)
def test_default_error_callback_argument_errors(journal, address, errors, message):
    a = Recorder(journal, logger=journal.logger)
    with pytest.raises(TypeError) as exc:
        a._default_error_callback(address, errors)
    assert str(exc.value) == message
    assert journal.events == []


def test_default_error_callback_without_stop_raises_after_first_severe_line(journal):
    a = TavricActuatorBase(16, logger=journal.logger)
    with pytest.raises(NotImplementedError, match=r"^stop\(\) must be implemented by actuator subclasses$"):
        a._error_callback(16, {3: "a", 20: "b", 21: "c"})
    assert journal.events == [error_line("010", 3, "a"), error_line("010", 20, "b")]


def test_default_error_callback_stops_at_failing_stop_or_comparison(journal):
    class Failing(Recorder):
        def stop(self):
            raise OSError("port gone")

    with pytest.raises(OSError):
        Failing(journal, logger=journal.logger)._error_callback(16, {16: "a", 17: "b"})
    assert journal.events == [error_line("010", 16, "a")]  # no warning, no second entry

    journal.events.clear()
    with pytest.raises(TypeError, match="'>' not supported"):
        Recorder(journal, logger=journal.logger)._error_callback(16, {"x": "a", 17: "b"})
    assert journal.events == [error_line("010", "x", "a")]


def test_default_error_callback_dictionary_changed_during_walk(journal):
    errors = {16: "a", 17: "b"}

    class Growing(Recorder):
        def stop(self):
            errors[len(errors) + 100] = "new"

    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        Growing(journal, logger=journal.logger)._error_callback(16, errors)
    assert journal.events[0] == error_line("010", 16, "a") and len(journal.events) == 2


def test_default_error_callback_uses_subclass_override_and_default_logger(caplog):
    class Own(TavricActuatorBase):
        def _default_error_callback(self, address, errors):
            return "own"

    assert Own(16)._error_callback(16, {}) == "own"

    class Quiet(TavricActuatorBase):
        def stop(self):
            pass

    with caplog.at_level(logging.WARNING, logger="twx_api._tavric_actuator_base"):
        Quiet(16)._error_callback(0x123, {24: "overcurrent"})
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("twx_api._tavric_actuator_base", "ERROR", "Actuator 0x123 Error code: 24 - overcurrent"),
        ("twx_api._tavric_actuator_base", "WARNING", "Actuator 0x123" + STOP_HINT),
    ]


# --------------------------------------------------------------- import paths


@pytest.fixture
def fresh_bare_modules():
    names = ("_tavric_actuator_base", "_protocol")
    saved = {n: sys.modules.pop(n) for n in names if n in sys.modules}
    yield
    for n in names:
        sys.modules.pop(n, None)
    sys.modules.update(saved)


def test_bare_and_package_names_load_in_one_process(bare_path, fresh_bare_modules):
    bare = importlib.import_module("_tavric_actuator_base")
    bare_protocol = importlib.import_module("_protocol")
    assert bare is not base_module and bare_protocol is not protocol
    assert bare.is_valid_actuator_address is bare_protocol.is_valid_actuator_address
    assert base_module.is_valid_actuator_address is protocol.is_valid_actuator_address
    Bare = bare.TavricActuatorBase
    assert Bare is not TavricActuatorBase and Bare.Mode is not TavricActuatorBase.Mode
    assert Bare.Mode.__module__ == "_tavric_actuator_base" and Bare.Mode(6).name == "SPEED"
    # each copy logs under its own import name and answers with its own sibling
    assert Bare().logger.name == "_tavric_actuator_base"
    assert TavricActuatorBase().logger.name == "twx_api._tavric_actuator_base"
    assert Bare.is_valid_actuator_address(16) and not Bare.is_valid_actuator_address(16383)
    assert TavricActuatorBase.is_valid_actuator_address(16)


def load_copy(tag):
    """Runs the module's initialisation once more, under a name never used before
    (a name already loaded in this process would give back the same module)."""
    path = base_module.__file__
    spec = importlib.util.spec_from_file_location(f"{tag}_{len(sys.modules)}._tavric_actuator_base", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_bare_sibling_without_the_name_falls_back_to_package(bare_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "_protocol", types.ModuleType("_protocol"))
    copy = load_copy("fallback")
    assert copy.is_valid_actuator_address is protocol.is_valid_actuator_address
    assert copy.TavricActuatorBase.is_valid_actuator_address(16)


def test_bare_sibling_failing_otherwise_fails_the_import(bare_path, monkeypatch):
    broken = types.ModuleType("_protocol")

    def __getattr__(name):
        raise RuntimeError("broken sibling")

    broken.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, "_protocol", broken)
    # the binding layer reports a failed module initialisation as ImportError
    # chained from the original error
    with pytest.raises(ImportError) as exc:
        load_copy("broken")
    assert isinstance(exc.value.__cause__, RuntimeError) and str(exc.value.__cause__) == "broken sibling"


# ------------------------------------------------------- signatures and calls


def _callable(name):
    member = vars(TavricActuatorBase)[name]
    if isinstance(member, property):
        return member.fget
    return getattr(TavricActuatorBase, name)


BASE_SIGNATURES = [
    ("__init__", "(self, address: int = 0, logger: Optional[logging.Logger] = None) -> None"),
    ("connected", "(self) -> bool"),
    ("address", "(self) -> int"),
    ("model", "(self) -> str"),
    ("version", "(self) -> str"),
    ("set_feedback_callback", "(self, callback: Callable[[int, dict], NoneType]) -> None"),
    ("set_error_callback", "(self, callback: Callable[[int, dict], NoneType]) -> None"),
    ("set_low_freq_feedback_callback", "(self, callback: Callable[[Any], NoneType]) -> None"),
    ("is_valid_actuator_address", "(address: int) -> bool"),
    ("_default_error_callback", "(self, address: int, errors: dict) -> None"),
    ("stop", "(self) -> None"),
    # A method descriptor, for the speed of the call in control loops:
    # the signature comes without the result annotation.
    ("get_feedback", "(self, /)"),
]


@pytest.mark.parametrize("name, signature", BASE_SIGNATURES)
def test_signatures_and_qualified_names(name, signature):
    fn = _callable(name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == f"TavricActuatorBase.{name}"
    # A method descriptor names its module through its class.
    module = fn.__objclass__.__module__ if inspect.ismethoddescriptor(fn) and not hasattr(fn, "__module__") else fn.__module__
    assert module == base_module.__name__


def test_annotations_are_the_typing_objects():
    hints = typing.get_type_hints(TavricActuatorBase.__init__)
    assert hints == {"address": int, "logger": typing.Optional[logging.Logger], "return": type(None)}
    assert typing.get_type_hints(TavricActuatorBase.set_error_callback)["callback"] == typing.Callable[[int, dict], None]
    assert _callable("connected").__annotations__ == {"return": bool}


def test_docstrings_stay_exact():
    assert TavricActuatorBase.get_feedback.__doc__ == (
        "Return the latest feedback values.\n\nReturns:\n    The current feedback dictionary."
    )
    assert TavricActuatorBase.set_low_freq_feedback_callback.__doc__ == (
        "Deprecated compatibility shim for the removed low-frequency callback."
    )
    assert vars(TavricActuatorBase)["address"].__doc__ == "Return the TWX address configured at construction time."
    assert TavricActuatorBase.stop.__doc__ is None


# The class written as plain Python from the table above: a wrong call fails
# with what the running interpreter says for these defs.
PLAIN = plain_python(
    plain_class_source("TavricActuatorBase", BASE_SIGNATURES, static=("is_valid_actuator_address",),
                       properties=("connected", "address", "model", "version"))
)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, a: m.TavricActuatorBase(1, None, 2),
        lambda m, a: m.TavricActuatorBase(adress=1),
        lambda m, a: m.TavricActuatorBase(1, address=2),
        lambda m, a: a.set_feedback_callback(),
        lambda m, a: a.set_error_callback(print, print),
        lambda m, a: a.set_low_freq_feedback_callback(cb=None),
        lambda m, a: a.get_feedback(1),
        lambda m, a: a.get_feedback(x=1),
        lambda m, a: a.is_valid_actuator_address(),
        lambda m, a: a._default_error_callback(16),
        lambda m, a: m.TavricActuatorBase._default_error_callback(),
        lambda m, a: a._default_error_callback(16, {}, 1),
        lambda m, a: a._default_error_callback(16, error={}),
        lambda m, a: a.stop(1),
        lambda m, a: vars(m.TavricActuatorBase)["address"].fget(),
    ],
)
def test_wrong_calls_raise_the_interpreters_messages(call):
    actuator = TavricActuatorBase()
    before = dict(vars(actuator))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        message = type_error_text(call, base_module, actuator)
    assert message == type_error_text(call, PLAIN, bare_instance(PLAIN.TavricActuatorBase))
    assert vars(actuator) == before


def test_fast_members_bind_like_functions():
    actuator = TavricActuatorBase(address=16)
    bound = actuator._default_error_callback
    assert bound.__self__ is actuator and bound.__func__ is TavricActuatorBase._default_error_callback
    assert bound == actuator._error_callback
    assert vars(TavricActuatorBase)["_default_error_callback"].__get__(None, TavricActuatorBase) is bound.__func__
    assert repr(bound.__func__).startswith("<function TavricActuatorBase._default_error_callback at ")
