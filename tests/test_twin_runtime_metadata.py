"""Twin build metadata texts: motor model and build version."""

import ctypes

import pytest

from twx_api._twin_runtime import ActuatorWrapper

pytestmark = [pytest.mark.timeout(60), pytest.mark.usefixtures("tmproot")]


@pytest.fixture
def w(files):
    return ActuatorWrapper(files.library, files.bindings)


def library_global(w, name):
    return (ctypes.c_char * 1024).in_dll(w._lib._dll, name)


def test_texts_of_the_stand_in_twin(w):
    assert w.get_motor_model() == "YL40"
    version = w.get_dtwin_version()
    assert version.startswith("twx-twin-sim ") and version == w.get_submodule_commits()
    assert ActuatorWrapper.get_dtwin_version.__doc__ == "Return DTwin build metadata exported by the generated library."


@pytest.mark.parametrize(
    "raw, text",
    [
        (b"abc\0def", "abc"),
        (bytearray(b"abc\0def"), "abc"),
        ((ctypes.c_char * 8)(*b"abc\0def"), "abc"),
        ((ctypes.c_uint8 * 3)(104, 105, 0), "hi"),
        (memoryview(b"xy"), "xy"),
        ([97, 98, 0, 99], "ab"),
        (b"no terminator", "no terminator"),
        ("Motor é, ü".encode(), "Motor é, ü"),
        (b"a\tb\r\nc ", "a\tb\r\nc "),
        (b"\0abc", "unknown"),
        (b"", "unknown"),
        (b"\xff", "unknown"),
        (b"a\x01b", "unknown"),
        (b"a\x0bb", "unknown"),
        ("a\u00a0b".encode(), "unknown"),
        (5, "unknown"),
        (-1, "unknown"),
        ([300], "unknown"),
        (None, "unknown"),
        ("text", "unknown"),
    ],
)
def test_decode_c_string_bytes(w, raw, text):
    assert w._decode_c_string_bytes(raw_value=raw) == text


@pytest.mark.parametrize(
    "value, text",
    [
        ("raw \x01 text", "raw \x01 text"),
        ("", ""),
        (b"abc\0zzz", "abc"),
        (bytearray(b"abc"), "abc"),
        ((ctypes.c_char * 4)(*b"ab\0c"), "ab"),
        (ctypes.c_char_p(b"pointed"), "pointed"),
        (ctypes.c_char_p(), "unknown"),
        (ctypes.c_char_p(b""), "unknown"),
        (b"\xfe\xff", "unknown"),
        (5, "YL40"),  # not a text kind: the library's global is read
        (None, "YL40"),
    ],
)
def test_bindings_attribute_comes_first(w, value, text):
    w._lib.MOTOR_MODEL = value
    assert w.get_motor_model() == text


def test_library_global_without_a_terminator(w):
    library_global(w, "MOTOR_MODEL").raw = b"m" * 1024
    assert w.get_motor_model() == "m" * 1024
    # A two-byte character cut by the array's end is no text.
    library_global(w, "MOTOR_MODEL").raw = b"m" * 1023 + "é".encode()[:1]
    assert w.get_motor_model() == "unknown"


def test_missing_metadata_reads_unknown(w):
    assert w._decode_optional_c_string("NO_SUCH_SYMBOL") == "unknown"
    library_global(w, "SUBMODULE_COMMITS")[0] = b"\0"
    assert w.get_submodule_commits() == w.get_dtwin_version() == "unknown"
    del w._lib._dll
    assert w.get_motor_model() == "unknown"


@pytest.mark.parametrize("name", [None, b"MOTOR_MODEL", type("Sub", (str,), {})("MOTOR_MODEL")])
def test_symbol_name_must_be_text(w, name):
    with pytest.raises(TypeError, match="Argument 'symbol_name' has incorrect type"):
        w._decode_optional_c_string(name)


def test_methods_reach_each_other_through_the_instance(files):
    class Labelled(ActuatorWrapper):
        def _decode_c_string_bytes(self, raw_value):
            return "decoded:" + bytes(raw_value).split(b"\0", 1)[0].decode()

        def get_submodule_commits(self):
            return "commits"

    w = Labelled(files.library, files.bindings)
    assert w.get_motor_model() == "decoded:YL40"
    assert w.get_dtwin_version() == "commits"


def test_errors_other_than_absence_propagate(w):
    class Strict:
        def __getattr__(self, name):
            raise KeyError(name)

    w._lib = Strict()
    with pytest.raises(KeyError):
        w.get_motor_model()


class BadBytes:
    def __bytes__(self):
        raise KeyError("no bytes")


@pytest.mark.parametrize(
    "setup, call, error",
    [
        (lambda w: None, lambda w: w._decode_c_string_bytes(BadBytes()), KeyError),
        (lambda w: setattr(w._lib, "_dll", object()), lambda w: w.get_motor_model(), AttributeError),
    ],
    ids=["decoding", "library-handle"],
)
def test_only_the_named_errors_become_unknown(w, setup, call, error):
    setup(w)
    with pytest.raises(error):
        call(w)
