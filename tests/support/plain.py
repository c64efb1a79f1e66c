"""Plain Python stand-ins for checking the interpreter's own wrong-call messages.

The package's functions answer a wrong call (a missing, surplus, doubled or
unknown argument) with the message the interpreter gives for a def of the
same face. Those messages change between interpreter versions (3.13 added
"Did you mean 'address'?" to the unexpected-keyword message), so the tests
compare against what a plain def says on the interpreter that runs them,
never against a fixed text.
"""

import textwrap
import types

import pytest


def plain_python(source):
    """Run the source text of plain classes and functions; a namespace of the names it defined.

    Annotations are kept unevaluated, so a signature can be copied whole
    (``port: Optional[str] = None``) without importing what it names.
    """
    namespace = {}
    code = compile("from __future__ import annotations\n" + textwrap.dedent(source), "<plain python>", "exec")
    exec(code, namespace)
    return types.SimpleNamespace(
        **{name: value for name, value in namespace.items() if not name.startswith("__") and name != "annotations"}
    )


def bare_instance(cls, **attributes):
    """An instance of a plain stand-in class without running its (empty) constructor."""
    instance = object.__new__(cls)
    vars(instance).update(attributes)
    return instance


def type_error_text(call, *args):
    """The text of the TypeError that call(*args) raises; fails the test when it raises none."""
    with pytest.raises(TypeError) as info:
        call(*args)
    return str(info.value)


def plain_class_source(name, signatures, base=None, static=(), properties=()):
    """Source text of a plain class whose methods have the given (name, signature text) pairs.

    Class-private names may be given mangled (``_Cls__name``); they are
    written as in a class body. The bodies do nothing.
    """
    lines = [f"class {name}({base}):" if base else f"class {name}:"]
    for member, signature in signatures:
        if member in properties:
            lines.append("    @property")
        if member in static:
            lines.append("    @staticmethod")
        lines.append(f"    def {member.replace(f'_{name}__', '__')}{signature}: pass")
    return "\n".join(lines) + "\n"
