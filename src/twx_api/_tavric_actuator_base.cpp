// The actuator base class: the shared vocabulary as nested enumerations, the
// state every actuator object carries, its callback setters and the default
// error handling. The physical and virtual actuators subclass it, and so may
// user code, so it is an ordinary Python class built at import.
#include <pybind11/pybind11.h>

#include <iterator>
#include <string>

#include "core/replies.hpp"
#include "core/vocabulary.hpp"
#include "pyglue/fast_function.hpp"
#include "pyglue/pyglue.hpp"

namespace py = pybind11;
using pyglue::as_int;

namespace {

// A module global looked up at call time, as a name in a Python function body
// would be, so that tests and users can patch it on the module.
py::object global(const py::dict &g, const char *name) {
    PyObject *v = PyDict_GetItemString(g.ptr(), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    throw py::error_already_set();
}

PyObject *get_attr(PyObject *self, PyObject *name) { return name ? PyObject_GetAttr(self, name) : nullptr; }

PyObject *checked_exact(PyObject *value, PyTypeObject *type) {
    if (!value || value == Py_None || Py_TYPE(value) == type) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
    Py_DECREF(value);
    return nullptr;
}

// Accessors that control loops poll are fast functions: no frame and no
// argument dispatch, and each reads the attribute again on every call.
const char *const kSelfOnly[] = {"self"};

#define TWX_GETTER(fn, qualname, expr)                                                             \
    PyObject *fn(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {        \
        return pyglue::raw_call([&]() -> PyObject * {                                              \
            PyObject *self;                                                                        \
            pyglue::bind_def_args(qualname, args, nargs, kwnames, kSelfOnly, 1, 1, &self);          \
            return expr;                                                                           \
        });                                                                                        \
    }

PyObject *address_value(PyObject *self) {
    PyObject *value = get_attr(self, PYGLUE_NAME("_address"));
    if (!value || value == Py_None || PyLong_CheckExact(value)) return value;
    PyObject *result = nullptr;
    if (pyglue::is_number(value))
        result = PyNumber_Long(value);
    else
        PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
    Py_DECREF(value);
    return result;
}

TWX_GETTER(get_connected, "TavricActuatorBase.connected", get_attr(self, PYGLUE_NAME("_connected")))
TWX_GETTER(get_address, "TavricActuatorBase.address", address_value(self))
TWX_GETTER(get_model, "TavricActuatorBase.model", checked_exact(get_attr(self, PYGLUE_NAME("_model")), &PyUnicode_Type))

// get_feedback is called through instances in control loops. As a method
// descriptor the interpreter calls it without going through vectorcall,
// which a fast function cannot match; its signature comes from the text
// signature at the head of its docstring (the docstring itself stays exact),
// and a method descriptor cannot carry the result annotation.
PyObject *get_feedback(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs || kwnames) {
        // Only a wrong call gets here: the interpreter's message for it.
        PyObject *none[1];
        return pyglue::raw_call([&]() -> PyObject * {
            pyglue::bind_args("TavricActuatorBase.get_feedback", args, nargs, kwnames, nullptr, 0, 0, none);
            return nullptr;
        });
    }
    return checked_exact(get_attr(self, PYGLUE_NAME("_feedback")), &PyDict_Type);
}
PyMethodDef kGetFeedback = {"get_feedback",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_feedback)),
                            METH_FASTCALL | METH_KEYWORDS,
                            "get_feedback($self)\n--\n\n"
                            "Return the latest feedback values.\n\n"
                            "Returns:\n"
                            "    The current feedback dictionary."};

py::object builtin_type(PyTypeObject *type) { return py::reinterpret_borrow<py::object>((PyObject *)type); }

[[noreturn]] void raise_not_implemented(const char *text) {
    PyErr_SetString(PyExc_NotImplementedError, text);
    throw py::error_already_set();
}

// An enum.Enum made through the functional API with ordered (name, value)
// pairs, nested in the class under `owner`.
py::object make_enum(const py::object &enum_base, const py::object &module_name, const char *owner,
                     const twx::vocab::Enumeration &e) {
    py::list pairs;
    for (std::size_t i = 0; i < e.count; ++i) pairs.append(py::make_tuple(e.members[i].name, e.members[i].value));
    py::object cls = enum_base(e.name, pairs, py::arg("module") = module_name,
                               py::arg("qualname") = std::string(owner) + "." + e.name);
    py::setattr(cls, "__doc__", py::str(e.doc));
    return cls;
}

using pyglue::steal;

// self.logger.<level>(message), reading the logger again each time.
void log_line(const py::object &self, PyObject *level, const py::object &message) {
    py::object logger = steal(get_attr(self.ptr(), PYGLUE_NAME("logger")));
    steal(level ? PyObject_CallMethodOneArg(logger.ptr(), level, message.ptr()) : nullptr);
}

void default_error_callback(py::object self, py::object address, py::object errors) {
    py::int_ addr = as_int(address, "address");
    py::dict table = pyglue::exact_dict(errors, "errors");
    // "Actuator 0x010": the address in upper-case hex, at least three digits.
    py::str hex = steal(PyObject_Format(addr.ptr(), py::str("03X").ptr()));
    py::object stopping;
    py::int_ highest_logged_only(twx::replies::kHighestLogOnlyErrorBit);
    // The interpreter's own items iterator, so that a dictionary changed
    // while we walk it fails exactly as a Python loop would.
    py::object it = steal(PyObject_GetIter(steal(PyObject_CallMethodNoArgs(table.ptr(), PYGLUE_NAME("items"))).ptr()));
    for (PyObject *raw = PyIter_Next(it.ptr()); raw; raw = PyIter_Next(it.ptr())) {
        py::tuple pair = py::reinterpret_steal<py::tuple>(raw);
        PyObject *code = PyTuple_GET_ITEM(pair.ptr(), 0);
        PyObject *text = PyTuple_GET_ITEM(pair.ptr(), 1);
        log_line(self, PYGLUE_NAME("error"),
                 steal(PyUnicode_FromFormat("Actuator 0x%U Error code: %S - %S", hex.ptr(), code, text)));
        int severe = PyObject_RichCompareBool(code, highest_logged_only.ptr(), Py_GT);
        if (severe < 0) throw py::error_already_set();
        if (severe) {
            steal(PyObject_CallMethodNoArgs(self.ptr(), PYGLUE_NAME("stop")));
            if (!stopping)
                stopping = steal(PyUnicode_FromFormat(
                    "Actuator 0x%U Stopping actuator (use set_error_callback to change this behavior)", hex.ptr()));
            log_line(self, PYGLUE_NAME("warning"), stopping);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// The error callback runs on the reader thread for every error report.
PyObject *default_error_callback_fast(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return pyglue::raw_call([&]() -> PyObject * {
        static const char *const names[] = {"self", "address", "errors"};
        PyObject *a[3];
        pyglue::bind_def_args("TavricActuatorBase._default_error_callback", args, nargs, kwnames, names, 3, 3, a);
        default_error_callback(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]),
                               py::reinterpret_borrow<py::object>(a[2]));
        Py_RETURN_NONE;
    });
}

}  // namespace

PYBIND11_MODULE(_tavric_actuator_base, m, py::multiple_interpreters::not_supported()) {
    py::options options;
    pyglue::plain_docstrings(options);

    // Module globals, in the order a Python source would import them. The
    // sibling comes in under its bare name first, then the package name.
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("logging") = py::module_::import("logging");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Optional", "Dict", "Callable", "Any"}) m.attr(name) = typing.attr(name);
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("is_valid_actuator_address") = pyglue::from_siblings({{"_protocol", "is_valid_actuator_address"}})[0];
    py::list all;
    all.append("TavricActuatorBase");
    m.attr("__all__") = all;

    // Captured by the methods: this module object's own globals, so that each
    // loaded copy of the module works with its own names.
    py::dict g = m.attr("__dict__");

    pyglue::ClassBuilder b(m, "TavricActuatorBase", py::tuple(),
                           "Internal shared actuator vocabulary, state, and callbacks.");
    py::object cls = b.cls();

    py::dict ann;
    ann["_MODELS_NAMES"] = builtin_type(&PyList_Type)[builtin_type(&PyUnicode_Type)];
    ann["logger"] = m.attr("logging").attr("Logger");
    ann["_address"] = builtin_type(&PyLong_Type);
    ann["_model"] = builtin_type(&PyUnicode_Type);
    b.annotations(ann);

    py::list models;
    for (const char *name : twx::vocab::kModelNames) models.append(name);
    b.attr("_MODELS_NAMES", models);
    for (const auto &e : twx::vocab::kEnumerations)
        b.attr(e.name, make_enum(m.attr("Enum"), m.attr("__name__"), "TavricActuatorBase", e));

    b.method(
        "__init__",
        [g](py::object self, py::object address, py::object logger) {
            py::int_ addr = as_int(address, "address");
            py::object log = pyglue::truth(logger) ? logger : global(g, "logging").attr("getLogger")(global(g, "__name__"));
            py::setattr(self, "logger", log);
            py::setattr(self, "_address", addr);
            py::setattr(self, "_feedback_callback", py::none());
            py::setattr(self, "_error_callback", self.attr("_default_error_callback"));
            py::setattr(self, "_feedback", py::dict());
            py::setattr(self, "_low_feedback", py::dict());
            py::setattr(self, "_connected", py::bool_(false));
            py::setattr(self, "_got_pong", py::bool_(false));
            py::setattr(self, "_got_parameters", py::bool_(false));
            py::setattr(self, "_model", self.attr("_MODELS_NAMES")[py::int_(0)]);
            py::setattr(self, "_parameters", py::dict());
            py::setattr(self, "_can_high_speed", py::bool_(false));
            py::setattr(self, "_current_mode", py::none());
        },
        py::arg("address") = 0, py::arg("logger") = py::none());

    // Typing names the annotations refer to, as the module's own globals.
    py::dict scope;
    for (const char *name : {"logging", "Optional", "Dict", "Callable", "Any"}) scope[name] = m.attr(name);
    pyglue::FastFunctions fast(m);
    py::object property_type = pyglue::module_attr("builtins", "property");
    struct Getter {
        const char *name, *ret, *doc;
        pyglue::FastBody body;
    };
    for (Getter g : {Getter{"connected", "bool", "Return whether the actuator is connected.", get_connected},
                     Getter{"address", "int", "Return the TWX address configured at construction time.", get_address},
                     Getter{"model", "str", "Return the actuator model reported by the connected device.", get_model}}) {
        py::str doc(g.doc);
        py::object fget = fast.make(std::string("TavricActuatorBase.") + g.name, g.name, "self", g.ret, g.body,
                                    py::none(), doc, scope);
        b.attr(g.name, property_type(fget, py::none(), py::none(), doc));
    }
    b.property(
        "version",
        [](py::object) -> py::object { raise_not_implemented("version must be implemented by actuator subclasses"); },
        "Return version metadata reported by the concrete actuator implementation.");

    b.method(
        "set_feedback_callback",
        [](py::object self, py::object callback) { py::setattr(self, "_feedback_callback", callback); },
        py::arg("callback"),
        pyglue::doc("Set the callback invoked when feedback data is received.\n\n"
                    "Args:\n"
                    "    callback: Callable receiving the actuator address and feedback data."));
    b.method(
        "set_error_callback",
        [](py::object self, py::object callback) { py::setattr(self, "_error_callback", callback); },
        py::arg("callback"),
        pyglue::doc("Set the callback invoked when actuator errors are received.\n\n"
                    "Args:\n"
                    "    callback: Callable receiving the actuator address and error data."));
    // Low-frequency feedback is gone from the devices: the old setter only
    // tells the caller where to look instead, and keeps nothing.
    b.method(
        "set_low_freq_feedback_callback",
        [g](py::object, py::object) {
            global(g, "warnings")
                .attr("warn")("set_low_freq_feedback_callback is deprecated, use get_items_blocking instead",
                              py::handle(PyExc_DeprecationWarning), py::arg("stacklevel") = 2);
        },
        py::arg("callback"), pyglue::doc("Deprecated compatibility shim for the removed low-frequency callback."));
    pyglue::add_c_method(cls, &kGetFeedback);
    b.staticmethod(
        "is_valid_actuator_address",
        [g](py::object address) -> py::object {
            py::int_ addr = as_int(address, "address");
            return global(g, "is_valid_actuator_address")(addr);
        },
        py::arg("address"), pyglue::doc("Return whether the address is a valid actuator network address."));
    b.attr("_default_error_callback",
           fast.make("TavricActuatorBase._default_error_callback", "_default_error_callback",
                     "self, address: int, errors: dict", "None", default_error_callback_fast, py::none(),
                     py::str("Log actuator errors and stop on severe error codes."), scope));
    b.method("stop", [](py::object) { raise_not_implemented("stop() must be implemented by actuator subclasses"); });


    // Python defs in front of the C++ bodies: the interpreter binds the
    // arguments, and each has its signature, annotations and qualified name.
    static const pyglue::DefSpec kDefs[] = {
        {"__init__", "self, address: int = 0, logger: Optional[logging.Logger] = None", "self, address, logger",
         "None"},
        {"version", "self", "self", "str"},
        {"set_feedback_callback", "self, callback: Callable[[int, dict], None]", "self, callback", "None"},
        {"set_error_callback", "self, callback: Callable[[int, dict], None]", "self, callback", "None"},
        {"set_low_freq_feedback_callback", "self, callback: Callable[[Any], None]", "self, callback", "None"},
        {"is_valid_actuator_address", "address: int", "address", "bool"},
        {"stop", "self", "self", "None"},
    };
    pyglue::members_as_defs(m, cls, kDefs, std::size(kDefs), scope);

    m.attr("TavricActuatorBase") = cls;
}
