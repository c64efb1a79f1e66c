// The actuator base class: the shared vocabulary as nested enumerations, the
// state every actuator object carries, its callback setters and the default
// error handling. The physical and virtual actuators subclass it, and so may
// user code, so it is an ordinary Python class built at import.
#include "pyglue/pybind11_calls.hpp"

#include <string>

#include "core/replies.hpp"
#include "core/vocabulary.hpp"
#include "pyglue/attribute_access.hpp"
#include "pyglue/iteration.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/python_calls.hpp"

namespace py = pybind11;
using pyglue::as_int;

namespace {

using pyglue::getattr_raw;

// address: None and ints as they are, another number through int().
PyObject *address_value(PyObject *self) {
    PyObject *value = getattr_raw(self, PYGLUE_NAME("_address"));
    if (!value || value == Py_None || PyLong_CheckExact(value) || !pyglue::is_number(value))
        return pyglue::exact_or_none(value, &PyLong_Type);
    PyObject *result = pyglue::call_or_stay([value] { return PyNumber_Long(value); });  // __int__, __index__
    pyglue::drop(value);
    return result;
}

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
    return pyglue::exact_or_none(getattr_raw(self, PYGLUE_NAME("_feedback")), &PyDict_Type);
}
PyMethodDef kGetFeedback = {"get_feedback",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_feedback)),
                            METH_FASTCALL | METH_KEYWORDS,
                            "get_feedback($self)\n--\n\n"
                            "Return the latest feedback values.\n\n"
                            "Returns:\n"
                            "    The current feedback dictionary."};

py::object builtin_type(PyTypeObject *type) { return py::reinterpret_borrow<py::object>((PyObject *)type); }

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
    py::object logger = steal(getattr_raw(self.ptr(), PYGLUE_NAME("logger")));
    steal(level ? pyglue::call_method_one_arg(logger.ptr(), level, message.ptr()) : nullptr);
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
    py::object items = steal(pyglue::call_method_no_args(table.ptr(), PYGLUE_NAME("items")));
    py::object it = pyglue::iterate(items);
    for (py::object pair = pyglue::next_item(it); pair; pair = pyglue::next_item(it)) {
        PyObject *code = PyTuple_GET_ITEM(pair.ptr(), 0);
        PyObject *text = PyTuple_GET_ITEM(pair.ptr(), 1);
        // str() of what the caller put in the table: its own __str__ may run.
        log_line(self, PYGLUE_NAME("error"), pyglue::text("Actuator 0x%U Error code: %S - %S", hex.ptr(), code, text));
        if (pyglue::compare(code, highest_logged_only, Py_GT)) {
            steal(pyglue::call_method_no_args(self.ptr(), PYGLUE_NAME("stop")));
            if (!stopping)
                stopping = steal(PyUnicode_FromFormat(
                    "Actuator 0x%U Stopping actuator (use set_error_callback to change this behavior)", hex.ptr()));
            log_line(self, PYGLUE_NAME("warning"), stopping);
        }
    }
}

}  // namespace

PYGLUE_MODULE(_tavric_actuator_base, m) {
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

    // Typing names the annotations refer to, as the module's own globals.
    py::dict scope;
    for (const char *name : {"logging", "Optional", "Dict", "Callable", "Any"}) scope[name] = m.attr(name);
    b.scope(scope);

    b.def("__init__", "address: int = 0, logger: Optional[logging.Logger] = None", "-> None", nullptr,
          [g](py::object self, py::object address, py::object logger) {
              py::int_ addr = as_int(address, "address");
              py::object log = pyglue::truth(logger)
                                   ? logger
                                   : pyglue::global(g, "logging").attr("getLogger")(pyglue::global(g, "__name__"));
              pyglue::set_attr(self, PYGLUE_NAME("logger"), log);
              pyglue::set_attr(self, PYGLUE_NAME("_address"), addr);
              pyglue::set_attr(self, PYGLUE_NAME("_feedback_callback"), py::none());
              pyglue::set_attr(self, PYGLUE_NAME("_error_callback"),
                               pyglue::get_attr(self, PYGLUE_NAME("_default_error_callback")));
              pyglue::set_attr(self, PYGLUE_NAME("_feedback"), py::dict());
              pyglue::set_attr(self, PYGLUE_NAME("_low_feedback"), py::dict());
              pyglue::set_attr(self, PYGLUE_NAME("_connected"), py::bool_(false));
              pyglue::set_attr(self, PYGLUE_NAME("_got_pong"), py::bool_(false));
              pyglue::set_attr(self, PYGLUE_NAME("_got_parameters"), py::bool_(false));
              pyglue::set_attr(self, PYGLUE_NAME("_model"),
                               pyglue::get_item(pyglue::get_attr(self, PYGLUE_NAME("_MODELS_NAMES")), py::int_(0)));
              pyglue::set_attr(self, PYGLUE_NAME("_parameters"), py::dict());
              pyglue::set_attr(self, PYGLUE_NAME("_can_high_speed"), py::bool_(false));
              pyglue::set_attr(self, PYGLUE_NAME("_current_mode"), py::none());
          });

    // Accessors that control loops poll are fast functions: no frame and no
    // argument dispatch, and each reads the attribute again on every call.
    b.fast_property("connected", "-> bool", "Return whether the actuator is connected.",
                    [](PyObject *self) { return getattr_raw(self, PYGLUE_NAME("_connected")); });
    b.fast_property("address", "-> int", "Return the TWX address configured at construction time.", &address_value);
    b.fast_property("model", "-> str", "Return the actuator model reported by the connected device.",
                    [](PyObject *self) {
                        return pyglue::exact_or_none(getattr_raw(self, PYGLUE_NAME("_model")), &PyUnicode_Type);
                    });
    b.property_def("version", "-> str", "Return version metadata reported by the concrete actuator implementation.",
                   [](py::object) { pyglue::raise_not_implemented("version must be implemented by actuator subclasses"); });

    b.def("set_feedback_callback", "callback: Callable[[int, dict], None]", "-> None",
          "Set the callback invoked when feedback data is received.\n\n"
          "Args:\n"
          "    callback: Callable receiving the actuator address and feedback data.",
          [](py::object self, py::object callback) {
              // The callback it replaces is let go of here, maybe on a thread of the caller's that the
              // program's end finds in its finaliser: a store that keeps such a thread where it is.
              pyglue::set_attr(self, PYGLUE_NAME("_feedback_callback"), callback);
          });
    b.def("set_error_callback", "callback: Callable[[int, dict], None]", "-> None",
          "Set the callback invoked when actuator errors are received.\n\n"
          "Args:\n"
          "    callback: Callable receiving the actuator address and error data.",
          [](py::object self, py::object callback) {
              // The callback it replaces is let go of here, maybe on a thread of the caller's that the
              // program's end finds in its finaliser: a store that keeps such a thread where it is.
              pyglue::set_attr(self, PYGLUE_NAME("_error_callback"), callback);
          });
    // Low-frequency feedback is gone from the devices: the old setter only
    // tells the caller where to look instead, and keeps nothing.
    b.def("set_low_freq_feedback_callback", "callback: Callable[[Any], None]", "-> None",
          "Deprecated compatibility shim for the removed low-frequency callback.", [g](py::object, py::object) {
              pyglue::global(g, "warnings")
                  .attr("warn")("set_low_freq_feedback_callback is deprecated, use get_items_blocking instead",
                                py::handle(PyExc_DeprecationWarning), py::arg("stacklevel") = 2);
          });
    pyglue::add_c_method(cls, &kGetFeedback);
    b.static_def("is_valid_actuator_address", "address: int", "-> bool",
                 "Return whether the address is a valid actuator network address.", [g](py::object address) {
                     py::int_ addr = as_int(address, "address");
                     return pyglue::global(g, "is_valid_actuator_address")(addr);
                 });
    // The error callback runs on the reader thread for every error report.
    b.fast_def("_default_error_callback", "address: int, errors: dict", "-> None",
               "Log actuator errors and stop on severe error codes.", &default_error_callback);
    b.def("stop", "", "-> None", nullptr,
          [](py::object) { pyglue::raise_not_implemented("stop() must be implemented by actuator subclasses"); });

    m.attr("TavricActuatorBase") = cls;
}
