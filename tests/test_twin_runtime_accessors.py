"""Twin wrapper accessors: gains, impedance, references, cut-offs, enable, address."""

import math

import pytest

from support.twins import build_twin
from twx_api._twin_runtime import ActuatorWrapper

pytestmark = [pytest.mark.timeout(60), pytest.mark.usefixtures("tmproot")]


def make(files=None, **variant):
    twin = files if files is not None else build_twin("YL40", **variant)
    return ActuatorWrapper(twin.library, twin.bindings)


@pytest.fixture
def w(files):
    return make(files)


def test_controller_gains_round_trip(w):
    w.set_position_kp(2)
    w.set_speed_gains(3, 4)
    w.set_current_gains(kp=5.5, ki=True)
    assert (w.pid.pos_Kp, w.get_position_kp()) == (2.0, 2.0)
    assert w.get_speed_gains() == (3.0, 4.0) and (w.pid.spd_Kp, w.pid.spd_Ki) == (3.0, 4.0)
    assert w.get_current_gains() == (5.5, 1.0)
    assert all(type(v) is float for v in w.get_speed_gains() + w.get_current_gains() + (w.get_position_kp(),))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.set_position_kp("1.5"), "must be real number, not str"),
        (lambda w: w.set_current_gains(1.0, "x"), "must be real number, not str"),
        (lambda w: w.set_impedance_gains(1.0, None), "must be real number, not NoneType"),
        (lambda w: w.set_torque_feedforward("1"), "must be real number, not str"),
        (lambda w: w.set_address("16"), "Argument 'address' has incorrect type (expected int, got str)"),
        (lambda w: w.set_control_type(None), "Argument 'control_type' has incorrect type (expected int, got NoneType)"),
        (lambda w: w.set_impedance_references("a", "b"),
         "Argument 'speed_reference' has incorrect type (expected float, got str)"),
        (lambda w: w.set_impedance_references(1.0, [2]),
         "Argument 'acceleration_reference' has incorrect type (expected float, got list)"),
        (lambda w: w.set_filter_cutoffs(None, "50"),
         "Argument 'current_cutoff' has incorrect type (expected float, got str)"),
    ],
)
def test_refused_arguments_write_nothing(w, call, message):
    before = (w.pid.pos_Kp, w.pid.id_Kp, w.pid.id_Ki, w.imp.K_stiff, w.imp.T_FF, w.inp.ControlType,
              w.inp.ref_impedance_spd, w.filter.spd_cutoff, w._reference_feedforward_torque,
              w._impedance_speed_reference, w.get_address())
    with pytest.raises(TypeError) as err:
        call(w)
    assert str(err.value) == message
    after = (w.pid.pos_Kp, w.pid.id_Kp, w.pid.id_Ki, w.imp.K_stiff, w.imp.T_FF, w.inp.ControlType,
             w.inp.ref_impedance_spd, w.filter.spd_cutoff, w._reference_feedforward_torque,
             w._impedance_speed_reference, w.get_address())
    assert after == before


def test_address_is_only_stored(w):
    assert w.get_address() is None and w.address is None
    w.set_address(16.9)
    assert w._address == 16 and w.get_address() == 16 and w.address == 16
    with pytest.raises(TypeError):
        w.set_address("17")
    assert w.address == 16
    w._address = 17.5
    assert w.address == 17
    w._address = "x"
    with pytest.raises(TypeError, match=r"^Expected int, got str$"):
        w.get_address()


@pytest.mark.parametrize("value, expected", [(7.0, 7), (6.9, 6), (True, 1), (5, 5)])
def test_set_control_type(w, value, expected):
    w.set_control_type(value)
    assert w.inp.ControlType == expected


@pytest.mark.parametrize("value, expected", [(None, False), (0, False), ("", False), ("no", True), (1, True), ([0], True)])
def test_set_enable(w, value, expected):
    w.inp.Enable = not expected
    w.set_enable(value)
    assert w.inp.Enable is expected


def test_enable_values_come_from_the_instance(w):
    w.MOTOR_ON, w.MOTOR_OFF = 0, 1
    w.set_enable(True)
    assert w.inp.Enable is False


def test_impedance_gains_and_feedforward(w):
    w.set_torque_feedforward(5)
    assert (w._reference_feedforward_torque, w.imp.T_FF, w.inp.ref_ff_torque) == (5.0, 5.0, 5.0)
    w.set_impedance_gains(1, 2)  # the torque feed-forward defaults to 0.0
    assert (w.imp.K_stiff, w.imp.K_damp, w.imp.T_FF) == (1.0, 2.0, 0.0)
    assert (w._reference_feedforward_torque, w.inp.ref_ff_torque) == (5.0, 5.0)
    w.set_impedance_inertia(0.25)
    w.set_damping(3)
    w.set_stiffness(k_stiff=4)
    gains = w.get_impedance_gains()
    assert list(gains.items()) == [("k_stiff", 4.0), ("k_damp", 3.0), ("t_ff", 0.0), ("j_imp", 0.25)]
    gains["k_stiff"] = 99.0
    assert w.imp.K_stiff == 4.0


def test_feedforward_gain(w):
    assert w.get_feedforward_gain() == 0.0
    w.set_feedforward_gain(0.5)
    assert (w.pid.FF_gain, w.get_feedforward_gain(), w._feedforward_gain) == (0.5, 0.5, 0.5)
    w.pid.FF_gain = 0.75  # the twin's value answers where the field exists
    assert w.get_feedforward_gain() == 0.75


def test_twin_without_optional_gain_fields():
    w = make(omit=["pid.FF_gain", "imp.J_imp", "inp.ref_ff_torque"])
    assert w.get_feedforward_gain() == 0.0
    w.set_feedforward_gain(0.5)
    assert not hasattr(w.pid, "FF_gain") and w.get_feedforward_gain() == 0.5

    assert w.set_impedance_inertia(2.0) is None and not hasattr(w.imp, "J_imp")
    w.set_impedance_gains(1.0, 2.0, 3.0)
    gains = w.get_impedance_gains()
    assert list(gains)[:3] == ["k_stiff", "k_damp", "t_ff"] and math.isnan(gains["j_imp"])

    w.set_torque_feedforward(1.5)
    assert (w._reference_feedforward_torque, w.imp.T_FF) == (1.5, 1.5)


def test_impedance_references(w):
    w.set_impedance_references()
    w.set_impedance_references(None, None)
    assert (w._impedance_speed_reference, w._impedance_acceleration_reference) == (0.0, 0.0)
    w.set_impedance_references(acceleration_reference=2)
    assert (w._impedance_acceleration_reference, w.inp.ref_impedance_acel) == (2.0, 2.0)
    assert type(w._impedance_acceleration_reference) is float
    assert (w._impedance_speed_reference, w.inp.ref_impedance_spd) == (0.0, 0.0)
    w.set_impedance_references(float("nan"))
    assert math.isnan(w._impedance_speed_reference) and math.isnan(w.inp.ref_impedance_spd)
    w.set_impedance_references(True)
    assert (w._impedance_speed_reference, w.inp.ref_impedance_spd) == (1.0, 1.0)
    assert w.inp.ref_impedance_acel == 2.0


def test_impedance_references_without_the_inports():
    w = make(omit=["inp.ref_impedance_spd", "inp.ref_impedance_acel"])
    w.set_impedance_references(1.0, 2.0)
    assert (w._impedance_speed_reference, w._impedance_acceleration_reference) == (1.0, 2.0)


def test_filter_cutoffs(w):
    w.set_filter_cutoffs(speed_cutoff=100, current_cutoff=None)
    cut = w.get_filter_cutoffs()
    assert cut["speed_cutoff"] == 100.0 and w.filter.spd_cutoff == 100.0
    w.set_filter_cutoffs(current_cutoff=50)
    assert list(w.get_filter_cutoffs().items()) == [("speed_cutoff", 100.0), ("current_cutoff", 50.0)]


def test_twin_without_a_filter():
    w = make(no_filter=True)
    assert w.set_filter_cutoffs(100.0, 50.0) is None
    with pytest.raises(TypeError, match="Argument 'speed_cutoff' has incorrect type \\(expected float, got str\\)"):
        w.set_filter_cutoffs("100")
    cut = w.get_filter_cutoffs()
    assert list(cut) == ["speed_cutoff", "current_cutoff"] and all(math.isnan(v) for v in cut.values())


def test_filter_with_one_cutoff_field():
    w = make(omit=["filter.current_cutoff"])
    w.set_filter_cutoffs(speed_cutoff=100, current_cutoff=50)
    assert w.filter.spd_cutoff == 100.0 and not hasattr(w.filter, "current_cutoff")
    cut = w.get_filter_cutoffs()
    assert cut["speed_cutoff"] == 100.0 and math.isnan(cut["current_cutoff"])


def test_accessors_read_the_structures_at_each_call(w):
    import types

    w.pid = types.SimpleNamespace(spd_Kp=1, spd_Ki=2)
    assert w.get_speed_gains() == (1.0, 2.0)
    w.filter = types.SimpleNamespace(current_cutoff=3)
    cut = w.get_filter_cutoffs()
    assert math.isnan(cut["speed_cutoff"]) and cut["current_cutoff"] == 3.0


def test_presence_tests_let_other_errors_through(w):
    class Faulty:
        @property
        def FF_gain(self):
            raise RuntimeError("read failed")

    w.pid = Faulty()
    with pytest.raises(RuntimeError, match="read failed"):
        w.get_feedforward_gain()
    with pytest.raises(RuntimeError, match="read failed"):
        w.set_feedforward_gain(1.0)
    assert w._feedforward_gain == 1.0  # written before the presence test


class Refusing:
    """A structure whose one field refuses every write."""

    def __init__(self, refused, **fields):
        object.__setattr__(self, "_refused", refused)
        for name, value in fields.items():
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        if name == self._refused:
            raise ValueError("refused " + name)
        object.__setattr__(self, name, value)


@pytest.mark.parametrize(
    "attr, structure, call, written",
    [
        ("pid", Refusing("id_Ki", id_Kp=0.0, id_Ki=0.0), lambda w: w.set_current_gains(1.5, 2.5),
         lambda w: w.pid.id_Kp == 1.5 and w.pid.id_Ki == 0.0),
        ("imp", Refusing("T_FF", T_FF=0.0), lambda w: w.set_torque_feedforward(0.75),
         lambda w: w._reference_feedforward_torque == 0.75 and w.inp.ref_ff_torque == 0.0),
        ("imp", Refusing("T_FF", K_stiff=0.0, K_damp=0.0, T_FF=0.0), lambda w: w.set_impedance_gains(1, 2, 3),
         lambda w: (w.imp.K_stiff, w.imp.K_damp, w.imp.T_FF) == (1.0, 2.0, 0.0)),
    ],
    ids=["current-gains", "torque-feedforward", "impedance-gains"],
)
def test_a_refused_write_keeps_the_earlier_ones(w, attr, structure, call, written):
    setattr(w, attr, structure)
    with pytest.raises(ValueError, match="refused"):
        call(w)
    assert written(w)
