"""The command-line tool's parser, in process: the record each command line
gives the command, integer literals, help, version and bad command lines."""

import argparse
import importlib.metadata
import importlib.util
import itertools
import sys
import types

import pytest

from twx_api import tavric_cli

COMMANDS = ["scan", "params", "blink", "home"]


@pytest.fixture
def dispatched(monkeypatch):
    """Runs main() on the given words; the commands only record their call."""
    calls = []
    for word in COMMANDS:
        monkeypatch.setattr(tavric_cli, f"command_{word}", lambda args, word=word: calls.append((word, args)))

    def run(*words):
        monkeypatch.setattr(sys, "argv", ["tavric-cli", *words])
        assert tavric_cli.main() is None
        return calls

    run.calls = calls
    return run


@pytest.mark.parametrize(
    "words, fields",
    [
        (["scan"], {"command": "scan", "begin": 16, "end": 255, "port": None}),
        (["scan", "--begin", "0x20", "--end", "0x2f"], {"command": "scan", "begin": 32, "end": 47, "port": None}),
        (["scan", "--begin", "0o40"], {"command": "scan", "begin": 32, "end": 255, "port": None}),
        (["scan", "--begin", "0b100000", "--beg", "32"], {"command": "scan", "begin": 32, "end": 255, "port": None}),
        (["scan", "--end", "0x4000", "-p", " COM3 "], {"command": "scan", "begin": 16, "end": 16384, "port": " COM3 "}),
        (["scan", "--begin=-16"], {"command": "scan", "begin": -16, "end": 255, "port": None}),
        (["params"], {"command": "params", "port": None, "address": None}),
        (["blink", "-a", "0"], {"command": "blink", "port": None, "address": 0}),
        (["home", "-p", "COM3", "--address", "0x10"], {"command": "home", "port": "COM3", "address": 16}),
        (["home", "--port=COM3", "-a16"], {"command": "home", "port": "COM3", "address": 16}),
        (["home", "--po", "COM3", "--addr", "16"], {"command": "home", "port": "COM3", "address": 16}),
        (["params", "-pCOM9", "-a", "1", "--port", "", "-a", "0x3FFE"], {"command": "params", "port": "", "address": 16382}),
    ],
)
def test_each_command_line_runs_one_command_with_its_record(dispatched, words, fields):
    ((word, args),) = dispatched(*words)
    assert word == fields["command"]
    assert vars(args) == fields


@pytest.mark.parametrize(
    "text, value",
    [("16", 16), ("0x10", 16), ("0X10", 16), ("+0x10", 16), ("0o20", 16), ("0B10000", 16), ("0x_10", 16),
     (" 16\t", 16), ("00", 0), ("-0x10", -16), ("1_000", 1000), ("0xff", 255), ("0x3FFE", 16382),
     ("99999999999999999999999", 99999999999999999999999)],
)
def test_integer_literals(text, value):
    assert tavric_cli.parse_int_literal(text) == value


@pytest.mark.parametrize(
    "text",
    ["", "  ", "0x", "1.5", "1e3", "0x1g", "1 6", "--1", "+-1", "010", "08", "_1", "1_", "1__0", "0b2", "0o8", "ten"],
)
def test_rejected_literals_are_invalid_values_of_the_option(dispatched, capsys, text):
    with pytest.raises(ValueError):
        tavric_cli.parse_int_literal(text)
    with pytest.raises(SystemExit) as exit_:
        dispatched("params", f"--address={text}")
    assert exit_.value.code == 2 and dispatched.calls == []
    assert f"argument --address/-a: invalid parse_int_literal value: '{text}'" in capsys.readouterr().err


@pytest.mark.parametrize(
    "words, parser, error",
    [
        ([], "tavric-cli", "the following arguments are required: command"),
        (["foo"], "tavric-cli", "argument command: invalid choice: 'foo' (choose from 'scan', 'params', 'blink', 'home')"),
        (["blink"], "tavric-cli blink", "the following arguments are required: --address/-a"),
        (["scan", "--begin", "020"], "tavric-cli scan", "argument --begin: invalid parse_int_literal value: '020'"),
        (["params", "-p"], "tavric-cli params", "argument --port/-p: expected one argument"),
        (["scan", "-a", "5"], "tavric-cli", "unrecognized arguments: -a 5"),
        (["params", "--begin", "1"], "tavric-cli", "unrecognized arguments: --begin 1"),
        (["scan", "-v"], "tavric-cli", "unrecognized arguments: -v"),
        (["home", "extra"], "tavric-cli", "unrecognized arguments: extra"),
    ],
)
def test_bad_command_lines_end_with_status_2(dispatched, capsys, words, parser, error):
    with pytest.raises(SystemExit) as exit_:
        dispatched(*words)
    assert exit_.value.code == 2 and dispatched.calls == []
    out, err = capsys.readouterr()
    assert out == ""
    usage, message = err.splitlines()[0], err.splitlines()[-1]
    assert usage.startswith(f"usage: {parser} ")
    assert message == f"{parser}: error: {error}"


@pytest.mark.parametrize("words", [["-v"], ["--version"], ["-v", "scan"], ["--version", "foo"]])
def test_version_ends_the_tool_before_any_command(dispatched, capsys, words):
    with pytest.raises(SystemExit) as exit_:
        dispatched(*words)
    assert exit_.value.code == 0 and dispatched.calls == []
    assert capsys.readouterr().out == f"twx_api {tavric_cli.__version__}\n"


def test_version_text_follows_the_current_version(dispatched, capsys, monkeypatch):
    monkeypatch.setattr(tavric_cli, "__version__", "7.7.7")
    with pytest.raises(SystemExit):
        dispatched("-v")
    assert capsys.readouterr().out == "twx_api 7.7.7\n"


def test_tool_help_lists_the_commands_in_order(dispatched, capsys):
    with pytest.raises(SystemExit) as exit_:
        dispatched("--help")
    assert exit_.value.code == 0 and dispatched.calls == []
    out = " ".join(capsys.readouterr().out.split())  # help wraps long lines
    helps = [
        "scan Scan the network for actuators",
        "params Get all parameters from the actuator",
        "blink Blink the actuator LED (identify device)",
        "home Sets the current position as the home position (zero reference)",
    ]
    positions = [out.find(h) for h in ["Tavric Actuator CLI", *helps, "-h, --help", "-v, --version"]]
    assert -1 not in positions and positions[1:5] == sorted(positions[1:5])


def two_flags(long, short):
    """How the running argparse shows an option with a long and a short flag
    and a value (3.13 shows the value once, after the last flag)."""
    parser = argparse.ArgumentParser(prog="x", add_help=False)
    parser.add_argument(long, short)
    return parser.format_help().rstrip("\n").splitlines()[-1].strip()


PORT_FLAGS = two_flags("--port", "-p")
ADDRESS_FLAGS = two_flags("--address", "-a")


@pytest.mark.parametrize(
    "word, options",
    [
        ("scan", ["--begin BEGIN Start address (default: 0x10)",
                  "--end END End address (default: 0xFF, can be up to 0x3FFE)",
                  PORT_FLAGS + " CAN interface port (e.g., COM3, /dev/ttyACM0)"]),
        ("params", [PORT_FLAGS + " CAN interface port (e.g., COM3, /dev/ttyACM0)",
                    ADDRESS_FLAGS + " Target device address (e.g., 0x10) (only for CAN)"]),
        ("blink", [PORT_FLAGS + " CAN interface port (e.g., COM3, /dev/ttyACM0)",
                   ADDRESS_FLAGS + " Target device address (e.g., 0x10)"]),
        ("home", [PORT_FLAGS + " CAN interface port (e.g., COM3, /dev/ttyACM0)",
                  ADDRESS_FLAGS + " Target device address (e.g., 0x10) (only for CAN)"]),
    ],
)
def test_command_help_shows_its_options(dispatched, capsys, word, options):
    with pytest.raises(SystemExit) as exit_:
        dispatched(word, "-h")
    assert exit_.value.code == 0 and dispatched.calls == []
    out = capsys.readouterr().out
    assert out.startswith(f"usage: tavric-cli {word} ")
    # No description: the usage block, then the options (Python 3.10 heads
    # them "optional arguments:").
    usage, rest = out.split("\n\n", 1)
    assert rest.startswith(("options:\n", "optional arguments:\n")) and "\n\n" not in rest.rstrip("\n")
    flat = " ".join(out.split())
    positions = [flat.find(o) for o in options]
    assert -1 not in positions and positions == sorted(positions)
    if word == "blink":
        assert "(only for CAN)" not in flat


# ------------------------------------------------------------ module loading


_copies = itertools.count()


def load_copy():
    """A fresh copy of the module, loaded under a name of its own (the
    interpreter reuses an extension module loaded again under the same name)."""
    spec = importlib.util.spec_from_file_location(f"own_copy{next(_copies)}.tavric_cli", tavric_cli.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def raising(exc):
    def version(name):
        raise exc

    return version


@pytest.mark.parametrize(
    "lookup, expected",
    [(lambda name: "9.8.7" if name == "twx_api" else None, "9.8.7"),
     (raising(importlib.metadata.PackageNotFoundError("twx_api")), "unknown")],
)
def test_version_comes_from_the_installed_metadata(monkeypatch, lookup, expected):
    monkeypatch.setattr(importlib.metadata, "version", lookup)
    module = load_copy()
    assert module.__version__ == expected


# The binding layer reports a failed module initialisation as ImportError
# chained from the original error.


def test_other_failures_of_the_lookup_fail_the_import(monkeypatch):
    monkeypatch.setattr(importlib.metadata, "version", raising(PermissionError("metadata unreadable")))
    with pytest.raises(ImportError) as exc:
        load_copy()
    assert type(exc.value.__cause__) is PermissionError and str(exc.value.__cause__) == "metadata unreadable"


def test_a_missing_class_fails_the_import(monkeypatch):
    monkeypatch.setitem(sys.modules, "twx_api.twx_over_usb", types.ModuleType("twx_api.twx_over_usb"))
    with pytest.raises(ImportError) as exc:
        load_copy()
    assert str(exc.value.__cause__) == "cannot import name 'TwxOverUsb' from 'twx_api.twx_over_usb'"


def test_importing_parses_nothing(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["tavric-cli", "foo"])
    module = load_copy()
    assert capsys.readouterr() == ("", "")
    assert [n for n in ("main", "parse_int_literal", *(f"command_{w}" for w in COMMANDS)) if not callable(getattr(module, n))] == []
