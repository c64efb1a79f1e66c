"""Twin wrapper construction: private copies, bindings instances, structure binding."""

import ctypes
import os
import sys
from pathlib import Path

import pytest

from support.twins import build_twin, copy_twin
from twx_api._twin_runtime import ActuatorWrapper

pytestmark = [pytest.mark.timeout(60), pytest.mark.usefixtures("tmproot")]

STRUCTS = ["imp", "pid", "debug", "info", "inp", "lim", "meas", "motor"]


def address(fn):
    return ctypes.cast(fn, ctypes.c_void_p).value


CLASS_DOC = """
    Raw transport wrapper for one digital-twin shared library instance.

    Responsibilities: library isolation, ctypes lifecycle (initialize/step/terminate),
    and thin scalar accessors for individual model parameters.
    Higher-level concerns (logging, composite helpers, feedback snapshots) live
    in ``TavricActuatorVirtual``.

    Each wrapper loads its own temporary copy of the shared library so the
    generated code's static state does not leak across simulators.
    """


def test_class_layout():
    assert ActuatorWrapper.__bases__ == (object,) and ActuatorWrapper.__doc__ == CLASS_DOC
    names = [n for n in vars(ActuatorWrapper) if not n.startswith("__")]
    assert names[:3] == ["MOTOR_OFF", "MOTOR_ON", "instance_count"]
    assert (ActuatorWrapper.MOTOR_OFF, ActuatorWrapper.MOTOR_ON) == (False, True)
    accessors = ["set_position_kp", "get_position_kp", "set_feedforward_gain", "get_feedforward_gain",
                 "set_speed_gains", "get_speed_gains", "set_current_gains", "get_current_gains", "set_address",
                 "get_address", "address",
                 "_decode_c_string_bytes", "_decode_optional_c_string", "get_motor_model", "get_submodule_commits",
                 "get_dtwin_version", "get_sim_time_step_s",
                 "set_control_type", "set_enable", "set_impedance_gains", "get_impedance_gains",
                 "set_impedance_inertia", "set_damping", "set_stiffness", "set_torque_feedforward",
                 "set_impedance_references", "set_filter_cutoffs", "get_filter_cutoffs"]
    assert [n for n in names if n in accessors] == accessors
    assert isinstance(vars(ActuatorWrapper)["address"], property)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("__init__", "(self, shared_lib_path, ctypes_path)"),
        ("initialize", "(self, mode: int = 7)"),
        ("step", "(self, ref_value: float, load: float = 0.0)"),
        ("terminate", "(self)"),
        ("get_sim_time_step_s", "(self) -> float"),
        ("set_speed_gains", "(self, kp: float, ki: float) -> None"),
        ("get_current_gains", "(self) -> tuple[float, float]"),
        ("set_address", "(self, address: int) -> None"),
        ("get_address", "(self) -> int | None"),
        ("set_enable", "(self, enable: bool) -> None"),
        ("set_control_type", "(self, control_type: int) -> None"),
        ("set_impedance_gains", "(self, k_stiff: float, k_damp: float, t_ff: float = 0.0) -> None"),
        ("get_impedance_gains", "(self) -> dict[str, float]"),
        ("set_filter_cutoffs",
         "(self, speed_cutoff: float | None = None, current_cutoff: float | None = None) -> None"),
        ("_decode_c_string_bytes", "(self, raw_value) -> str"),
        ("_decode_optional_c_string", "(self, symbol_name: str)"),
    ],
)
def test_method_signatures(name, signature):
    import inspect

    method = getattr(ActuatorWrapper, name)
    assert str(inspect.signature(method)) == signature
    assert method.__qualname__ == "ActuatorWrapper." + name
    assert str(inspect.signature(ActuatorWrapper.address.fget)) == "(self) -> int | None"


def test_module_function_signatures():
    import inspect

    from twx_api import _twin_runtime as rt

    assert str(inspect.signature(rt._steps_for_duration)) == "(duration_s: float, time_step_s: float) -> int"
    assert str(inspect.signature(rt.get_default_dtwin_time_step_s)) == "() -> float"


def test_construction_binds_a_private_copy(tmproot, files):
    before = ActuatorWrapper.instance_count
    w = ActuatorWrapper(files.library, files.bindings)

    assert list(vars(w)) == ["tmp_dir", "_lib"] + STRUCTS + [
        "filter", "model", "_initialized", "_feedforward_gain", "_reference_feedforward_torque",
        "_impedance_speed_reference", "_impedance_acceleration_reference", "id_tag"]
    assert ActuatorWrapper.instance_count == before + 1
    assert w._initialized is False and w.id_tag is None
    assert not hasattr(w, "_address")

    # One copy of the library, under its own name, in a new directory.
    assert isinstance(w.tmp_dir, Path) and w.tmp_dir.parent == tmproot
    copy = w.tmp_dir / Path(files.library).name
    assert os.listdir(w.tmp_dir) == [copy.name]
    assert w._lib._dll._name == str(copy)

    # The bindings module ran for this wrapper alone.
    assert w._lib.__name__ == "dtwin"
    assert all(m is not w._lib for m in sys.modules.values())

    # Entry points now call into the copy, with their declared types kept.
    copy_dll = ctypes.CDLL(str(copy), mode=ctypes.RTLD_LOCAL)
    original = ctypes.CDLL(files.library, mode=ctypes.RTLD_LOCAL)
    for name in ("DT_initialize", "DT_step", "DT_terminate", "get_inports_ptr"):
        assert address(getattr(w._lib, name)) == address(getattr(copy_dll, name))
        assert address(getattr(w._lib, name)) != address(getattr(original, name))
    assert w._lib.DT_step.restype is None
    assert list(w._lib.DT_step.argtypes) == [ctypes.POINTER(w._lib.RT_MODEL_DT_T)]

    # Structures are views on the copy's globals; the model record holds
    # zero-filled records and a 256-byte error buffer.
    assert ctypes.addressof(w.inp) == ctypes.addressof(w._lib.Inports_type.in_dll(copy_dll, "DT_Inports"))
    assert ctypes.addressof(w.filter) == ctypes.addressof(w._lib.Filter_type.in_dll(copy_dll, "Filter"))
    assert isinstance(w.model, w._lib.RT_MODEL_DT_T)
    assert w.model.dwork.contents.step_count == 0
    assert isinstance(w.model.blockIO.contents, w._lib.B_DT_T)
    assert isinstance(w.model.prevZCSigState.contents, w._lib.PrevZCX_DT_T)
    assert w.model.errorStatus == b""


def test_two_wrappers_share_nothing(files):
    a = ActuatorWrapper(files.library, files.bindings)
    b = ActuatorWrapper(files.library, files.bindings)
    assert a.tmp_dir != b.tmp_dir
    assert a._lib is not b._lib and type(a.inp) is not type(b.inp)

    a.set_speed_gains(3.0, 4.0)
    assert b.get_speed_gains() != (3.0, 4.0)

    # The simulation state of one twin does not move the other.
    a.initialize()
    b_pos = b.meas.pos
    a.set_enable(True)
    for _ in range(200):
        a.step(1.0)
    assert a.model.dwork.contents.step_count == 20202
    assert b.model.dwork.contents.step_count == 0 and b.meas.pos == b_pos


@pytest.mark.parametrize(
    "args, message",
    [
        ((Path("lib.so"), "b.py"), "Argument 'shared_lib_path' has incorrect type (expected str, got PosixPath)"),
        (("lib.so", None), "Argument 'ctypes_path' has incorrect type (expected str, got NoneType)"),
        ((None, 5), "Argument 'shared_lib_path' has incorrect type (expected str, got NoneType)"),
        ((type("Sub", (str,), {})("lib.so"), "b.py"),
         "Argument 'shared_lib_path' has incorrect type (expected str, got Sub). Subclasses"),
    ],
)
def test_constructor_refuses_non_text_paths(tmproot, args, message):
    with pytest.raises(TypeError) as err:
        ActuatorWrapper(*args)
    assert str(err.value).startswith(message)
    assert list(tmproot.iterdir()) == []


def test_constructor_argument_count_and_keywords(files):
    with pytest.raises(TypeError):
        ActuatorWrapper(files.library)
    with pytest.raises(TypeError):
        ActuatorWrapper(files.library, ctypes_path=files.bindings, extra=1)
    w = ActuatorWrapper(ctypes_path=files.bindings, shared_lib_path=files.library)
    assert w._lib.__name__ == "dtwin"


def test_bindings_that_cannot_be_loaded(tmproot, files, tmp_path):
    before = ActuatorWrapper.instance_count
    not_a_module = tmp_path / "bindings.txt"
    not_a_module.write_text("x = 1\n")
    with pytest.raises(ImportError) as err:
        ActuatorWrapper(files.library, str(not_a_module))
    assert str(err.value) == "Could not load digital-twin bindings from " + str(not_a_module)

    with pytest.raises(FileNotFoundError):
        ActuatorWrapper(files.library, str(tmp_path / "missing.py"))

    assert list(tmproot.iterdir()) == []
    assert ActuatorWrapper.instance_count == before


def test_missing_library_leaves_an_empty_directory(tmproot, files, tmp_path):
    before = ActuatorWrapper.instance_count
    with pytest.raises(FileNotFoundError):
        ActuatorWrapper(str(tmp_path / "libmissing.so"), files.bindings)
    made = list(tmproot.iterdir())
    assert len(made) == 1 and list(made[0].iterdir()) == []
    assert ActuatorWrapper.instance_count == before


def test_symlinked_library_is_copied_under_the_target_name(files, tmp_path):
    link = tmp_path / "libtwin_link.so"
    link.symlink_to(files.library)
    w = ActuatorWrapper(str(link), files.bindings)
    assert os.listdir(w.tmp_dir) == [Path(files.library).name]


def test_rebinding_follows_names_the_copy_exports(files, tmp_path):
    twin = copy_twin(files, str(tmp_path / "twin"))
    with open(twin.bindings, "a") as f:
        f.write(
            "\n"
            "# held under an exported name but bound to another library's symbol\n"
            "DT_terminate = ctypes.CDLL(None).labs\n"
            "DT_terminate.restype = ctypes.c_long\n"
            "# a name the twin does not export\n"
            "libc_abs = ctypes.CDLL(None).abs\n"
        )
    w = ActuatorWrapper(twin.library, twin.bindings)
    copy = ctypes.CDLL(str(w.tmp_dir / Path(twin.library).name))
    assert address(w._lib.DT_terminate) == address(copy.DT_terminate)
    assert w._lib.DT_terminate.restype is ctypes.c_long
    assert w._lib.DT_terminate.argtypes is None  # unset, copied as unset
    assert address(w._lib.libc_abs) == address(ctypes.CDLL(None).abs)
    assert w._lib.libc_abs(-3) == 3


def test_filter_binding_without_the_filter_global(files):
    bare = build_twin("YL40", no_filter=True)
    w = ActuatorWrapper(bare.library, bare.bindings)
    assert w.filter is None


def test_filter_falls_back_to_the_bindings_attribute(tmp_path):
    bare = build_twin("YL40", no_filter=True)
    twin = copy_twin(bare, str(tmp_path / "twin"))
    with open(twin.bindings, "a") as f:
        f.write("\nclass Filter_type(ctypes.Structure):\n"
                "    _fields_ = [('spd_cutoff', ctypes.c_double)]\n"
                "Filter = Filter_type(spd_cutoff=42.0)\n")
    w = ActuatorWrapper(twin.library, twin.bindings)
    assert w.filter is w._lib.Filter
    assert w.get_filter_cutoffs()["speed_cutoff"] == 42.0


@pytest.mark.parametrize("args, name", [((None, "Filter"), "type_name"), (("Filter_type", b"Filter"), "symbol_name")])
def test_bind_optional_global_takes_text_only(files, args, name):
    w = ActuatorWrapper(files.library, files.bindings)
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        w._bind_optional_global(*args)
    assert w._bind_optional_global("Filter_type", "NoSuchGlobal") is None


def test_writing_a_name_the_structure_lacks_raises(files):
    w = ActuatorWrapper(files.library, files.bindings)
    for view in (w.inp, w.pid, w.imp, w.lim, w.meas, w.motor, w.info, w.debug, w.filter):
        with pytest.raises(AttributeError, match="has no attribute 'NoSuchField'"):
            view.NoSuchField = 1.0
        assert not hasattr(view, "NoSuchField")
    w.inp.Reference = 2
    assert w.inp.Reference == 2.0


def test_bare_and_package_names_load_in_one_process(bare_path, files):
    import importlib

    from twx_api import _twin_runtime as packaged

    sys.modules.pop("_twin_runtime", None)
    bare = importlib.import_module("_twin_runtime")
    assert bare is not packaged and bare.ActuatorWrapper is not packaged.ActuatorWrapper
    counts = (bare.ActuatorWrapper.instance_count, packaged.ActuatorWrapper.instance_count)
    w = bare.ActuatorWrapper(files.library, files.bindings)
    w.initialize()
    w.step(0.1)
    assert w.model.dwork.contents.step_count == 20003
    assert (bare.ActuatorWrapper.instance_count, packaged.ActuatorWrapper.instance_count) == (counts[0] + 1, counts[1])
    sys.modules.pop("_twin_runtime", None)
