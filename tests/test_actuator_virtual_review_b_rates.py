"""Refused feedback rates name the refused value's type by its own name
(what type(rate).__name__ gives), also for types that live in a C module."""

import decimal
import fractions

import pytest

from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V


@pytest.mark.parametrize("rate, name", [
    (100.0, "float"), ("100", "str"), (None, "NoneType"), (decimal.Decimal(100), "Decimal"),
    (fractions.Fraction(100), "Fraction"), (V.Mode.SPEED, "Mode"), (complex(100), "complex"),
])
def test_refused_rate_names_its_type(rate, name):
    act = V()
    with pytest.raises(TypeError) as err:
        act.set_feedback_rate(rate)
    assert str(err.value) == "rate must be a Rates enum or int, got " + name
    assert act._feedback_rate_divider == 20
