// The virtual actuator: the physical actuator's interface on top of one
// digital-twin wrapper, stepped explicitly under a software load, with its
// feedback emission, state views and per-step telemetry log.
//
// Everything observable is ordinary Python behaviour: every inner call goes
// through `self` (or the log, or the wrapper), so subclasses and patched
// instances see their overrides called. The tick loop of `step` takes a
// direct C++ route while every object it would call is the one this module
// (or the twin runtime) set up: it then reads the twin's structures straight
// from their memory and runs no Python frame per tick.
#include "pyglue/pybind11_calls.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pyglue/attribute_access.hpp"
#include "pyglue/caller_stacklevel.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/iteration.hpp"
#include "pyglue/number_arguments.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/python_calls.hpp"
#include "twx_api/transport/boards_after_fork.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/virtual/item_map.hpp"
#include "twx_api/virtual/layout_cache.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/override_detection.hpp"
#include "twx_api/virtual/telemetry_log.hpp"
#include "twx_api/virtual/ticks.hpp"
#include "twx_api/virtual/twin_fields.hpp"
#include "twx_api/virtual/twin_layouts.hpp"

namespace py = pybind11;
namespace tv = twx::virt;

namespace {

using obj = py::object;
using pyglue::as_float;
using pyglue::as_int;
using pyglue::as_optional_float;
using pyglue::as_optional_int;
using pyglue::call_method;
using pyglue::get_attr;
using pyglue::raise;
using pyglue::set_attr;
using pyglue::steal;
using pyglue::truth;

// The parts in twx_api/virtual/, by the names the class uses.
using tv::borrow;
using tv::build_snapshot;
using tv::copy_dict;
using tv::emit_callback;
using tv::flt;
using tv::is_own;
using tv::item_value;
using tv::Kind;
using tv::kNaN;
using tv::make_log_class;
using tv::run_ticks;
using tv::should_emit;
using tv::State;
using tv::StatePtr;

// Raised as ValueError by require_actuator whenever the instance's `actuator` attribute is None,
// that is, before any twin has been attached by the constructor, set_actuator or
// set_actuator_from_paths.
constexpr const char *kNotConfigured = "Actuator not configured. Call set_actuator(...) first.";
// Raised as RuntimeError by ensure_initialized while `_connected` is false, so every call that
// initialises the twin (step, start, set_home_position) needs a twin attached and then connect()
// called first.
constexpr const char *kNotConnected = "Actuator not connected. Call connect() first.";


// ------------------------------------------------------------- arguments

// Text or path parameter (os.PathLike), none only where allowed.
obj to_path(py::handle v, const char *name, bool allow_none) {
    // None passes only where the caller allows it (set_actuator's two optional paths);
    // discover_available_actuators and set_actuator_from_paths pass false, so None there falls
    // through to the type error below.
    if (allow_none && v.is_none()) return borrow(v.ptr());
    // A str or str subclass is handed back as the same object, not converted.
    if (PyUnicode_Check(v.ptr())) return borrow(v.ptr());
    // The test looks for `__fspath__` on the type, not the instance, as os.fspath does; bytes and
    // its subclasses are refused even when their type defines `__fspath__`.
    if (pyglue::has_attr_quietly((PyObject *)Py_TYPE(v.ptr()), "__fspath__") && !PyBytes_Check(v.ptr()))
        return borrow(v.ptr());
    // Any other value leaves here with a TypeError naming the parameter and "str or os.PathLike";
    // there is no return after this call.
    pyglue::raise_arg_type(name, "str or os.PathLike", v);
}

// Whether an optional value counts as not given: the object's own _is_nan
// decides, so an override of it is honoured.
bool is_nan_obj(py::handle self, py::handle v) {
    // Called on values that as_float or as_optional_float already turned into floats, so the
    // default `_is_nan` only sees floats; an override may count other values as not given, and
    // every optional gain below follows it.
    return truth(steal(pyglue::call_method_one_arg(self.ptr(), PYGLUE_NAME("_is_nan"), v.ptr())));
}

// getattr(twin, "_initialized", False), under the presence rule.
bool initialized(py::handle twin) {
    // A twin without `_initialized` counts as not initialised, and so does any false value;
    // attr_if_present returns a new reference that steal takes over.
    PyObject *flag = pyglue::attr_if_present(twin, PYGLUE_STR("_initialized"));
    return flag && truth(steal(flag));
}

// ------------------------------------------------------------ lifecycle

obj require_actuator(py::handle self) {
    // Reads through the state's interned name; None, the constructor's default, means no twin is
    // attached.
    obj twin = get_attr(self, STATE_NAME("actuator"));
    if (twin.is_none()) raise(PyExc_ValueError, kNotConfigured);
    return twin;
}

void ensure_initialized(const State &st, py::handle self) {
    // When `_require_actuator` on self is the class's own, the C++ version runs directly;
    // otherwise the override is called, so a subclass's twin look-up is honoured.
    obj twin = is_own(st, self.ptr(), State::kRequireActuator) ? require_actuator(self)
                                                                : call_method(self, PYGLUE_NAME("_require_actuator"));
    // The configuration check comes first: with neither a twin nor a connection the not-configured
    // error is the one raised.
    if (!truth(get_attr(self, STATE_NAME("_connected")))) raise(PyExc_RuntimeError, kNotConnected);
    // Initialisation happens once per twin; an already initialised twin is left as it is,
    // including its enable state.
    if (initialized(twin)) return;
    // initialize gets the stored mode's `.value`, then set_enable gets the stored `_enabled`, so
    // mode changes and stop() made before the first use reach the twin here, in that order.
    call_method(twin, PYGLUE_NAME("initialize"), get_attr(get_attr(self, STATE_NAME("_mode")), PYGLUE_NAME("value")));
    call_method(twin, PYGLUE_NAME("set_enable"), get_attr(self, STATE_NAME("_enabled")));
}

// Whether step's initialisation, as the class defines it, has nothing to do,
// by what the dictionaries hold now: the classes are the ones the tick last
// found plain (so neither holds a name read here, or a step of its own), the
// instance holds none of the methods, `_connected` is True, and the wrapper's
// own dictionary holds `_initialized` True where its class has no data
// descriptor of that name. Read only where a look-up runs no Python code;
// false whenever it cannot tell, and the initialisation is then made.
bool initialized_now(State &st, PyObject *self) {
    // Only a type the tick has already found plain for this class qualifies; any other type, such
    // as a subclass not yet checked, sends step to the full initialisation route.
    if (!tv::type_checked(Py_TYPE(self), st.own_type)) return false;
    // A null dictionary means the instance dictionary cannot be read without running Python code,
    // and the answer is then false.
    PyObject *dict = tv::quiet_dict(st, self);
    // An instance entry for `_ensure_initialized` or `_require_actuator` would shadow the class's
    // method, so it forces the Python-level call; `_connected` must be the True object itself, and
    // any other truthy value is left to the full route, which tests truth.
    if (!dict || tv::entry(st, dict, st.own_names[State::kEnsureInitialized].ptr()) ||
        tv::entry(st, dict, st.own_names[State::kRequireActuator].ptr()) ||
        tv::entry(st, dict, STATE_NAME("_connected")).ptr() != Py_True)
        return false;
    // The twin must sit in the instance dictionary and be of the wrapper type the runtime set up;
    // a twin of any other type is left to ensure_initialized.
    obj twin = tv::entry(st, dict, STATE_NAME("actuator"));
    if (!twin || !tv::type_checked(Py_TYPE(twin.ptr()), st.wrapper_type)) return false;
    // A data descriptor named `_initialized` on the wrapper's class would win over the instance
    // dictionary, so its presence makes the dictionary entry meaningless here; a plain class
    // attribute is shadowed by the entry and does not matter.
    PyObject *declared = pyglue::cpython::class_attribute(Py_TYPE(twin.ptr()), PYGLUE_NAME("_initialized"));
    if (declared && Py_TYPE(declared)->tp_descr_set) return false;
    PyObject *wdict = tv::quiet_dict(st, twin.ptr());
    // As with `_connected`, only the True object counts; a missing dictionary or entry gives false
    // and the initialisation is made.
    return wdict && tv::entry(st, wdict, PYGLUE_NAME("_initialized")).ptr() == Py_True;
}

// ------------------------------------------------------- fast functions

// step(load, steps): the checks and the initialisation a def would make,
// then the ticks; the latest snapshot, copied.
PyObject *step(State &st, py::handle self, py::handle load_arg, py::handle steps_arg) {
    // None keeps the stored `_load_value`; a number becomes a float, and a wrong type raises
    // before anything changes.
    obj load = as_optional_float(load_arg, "load");
    obj steps = as_int(steps_arg, "steps");  // an exact int
    int overflow = 0;
    // The overflow flag is -1 for counts below the long long range and +1 above it, with n then
    // set to -1 and no error set.
    long long n = PyLong_AsLongLongAndOverflow(steps.ptr(), &overflow);
    // A -1 with an error set is a real conversion failure, told apart from the count -1.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Zero, any negative count and any count below the long long range all give this ValueError;
    // for example steps=0 and steps=-(2**70) both raise "steps must be >= 1".
    if (overflow < 0 || (!overflow && n < 1)) raise(PyExc_ValueError, "steps must be >= 1");
    if (overflow) n = PyLong_AsLongLong(steps.ptr());  // the OverflowError a count past long long gives
    // This forwards the OverflowError of the second conversion for a count above the long long
    // range, so no tick runs.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // All argument checks come before initialisation, so a bad load or step count raises without
    // touching the twin; when the quick dictionary test cannot confirm the work is done, the own
    // C++ route or the override runs.
    if (!initialized_now(st, self.ptr())) {
        if (is_own(st, self.ptr(), State::kEnsureInitialized))
            ensure_initialized(st, self);
        else
            call_method(self, PYGLUE_NAME("_ensure_initialized"));
    }
    // The load is stored only after initialisation succeeded; if it raises, `_load_value` keeps
    // its old value.
    if (!load.is_none()) set_attr(self, STATE_NAME("_load_value"), load);
    // run_ticks advances the twin n times under the stored setpoint and load.
    run_ticks(st, self, n);
    // The caller gets a copy, so changing the returned dict never changes `_latest_feedback`;
    // release hands the new reference to the fast-function machinery.
    return copy_dict(get_attr(self, STATE_NAME("_latest_feedback"))).release().ptr();
}

// ------------------------------------------------------------- building

// self.<enumeration>.<name>: through the instance, which a subclass may answer otherwise.
obj member(py::handle self, PyObject *enumeration, PyObject *name) {
    // Both look-ups go through the instance, so a subclass's own enumeration class (for example
    // its own Mode) supplies the member.
    return get_attr(get_attr(self, enumeration), name);
}

// The parameter enumeration is read from the stored class on every call, not through self;
// is_param then compares by identity, so only the very member matches, never an int or another
// enum's equal member.
obj param(const State &st, const char *name) { return st.cls.attr("TWX_Parameters").attr(name); }
bool is_param(const State &st, py::handle p, const char *name) { return p.is(param(st, name)); }
// The per-instance table that the constructor copies from `_TRACKED_NUMERIC_DEFAULTS`; read
// through self each time, so a replaced table is the one used.
obj tracked(py::handle self) { return get_attr(self, PYGLUE_NAME("_tracked_numeric_values")); }
// `paths[parameter]` when `parameter in paths`, else null: a subclass may
// hold its path table in any mapping.
obj path_of_parameter(py::handle paths, py::handle parameter) {
    // For an exact dict one PyDict_GetItemWithError does the look-up; a null with no error set
    // means the key is absent.
    if (PyDict_CheckExact(paths.ptr())) {
        // The parameter's __hash__ and __eq__ are Python code (an enumeration's, or the caller's).
        PyObject *path = pyglue::call_or_stay([&] { return PyDict_GetItemWithError(paths.ptr(), parameter.ptr()); });
        // A null with an error set is an exception from the key's own hashing or comparison,
        // forwarded as is.
        if (!path && PyErr_Occurred()) throw py::error_already_set();
        return path ? borrow(path) : obj();
    }
    // Any other mapping is asked `in` and then `[]`, two look-ups that each run the mapping's own
    // methods; an empty obj is returned for an absent key and callers test it for truth.
    return pyglue::contains(paths, parameter) ? pyglue::get_item(paths, parameter) : obj();
}

// float(v) through PyNumber_Float, so ints, floats and any object with `__float__` or `__index__`
// convert, and anything else raises TypeError; the result is always an exact float.
obj as_real(py::handle v) { return steal(pyglue::call_or_stay([&] { return PyNumber_Float(v.ptr()); })); }
// An absent attribute gives the fallback unchanged (get_all_parameters passes NaN); a present one
// must convert to float or the call raises.
obj optional_real(py::handle structure, const char *f, py::handle fallback) {
    PyObject *r = pyglue::attr_if_present(structure, py::str(f));
    return r ? as_real(steal(r)) : borrow(fallback.ptr());
}

// a, b = value, as the interpreter unpacks it.
std::pair<obj, obj> unpack2(py::handle value) {
    // At most three items are read, so an endless iterator is not drained; a list of one gives
    // "got 1", a triple raises as soon as its third item is read.
    obj it = pyglue::iterate(value);
    obj got[3];
    int n = 0;
    for (; n < 3; ++n) {
        got[n] = pyglue::next_item(it);
        if (!got[n]) break;
        // The third item proves there are too many; no fourth item is requested, as with the
        // interpreter's own unpacking.
        if (n == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (n < 2)
        raise(PyExc_ValueError, ("not enough values to unpack (expected 2, got " + std::to_string(n) + ")").c_str());
    return {got[0], got[1]};
}

// {key: self.<method>(key) for key in keys}, each key held while its value
// is read: the call may empty the list.
obj value_per_key(py::handle self, PyObject *method, const py::list &keys) {
    py::dict out;
    // The size is re-read on every pass because the method call may shorten the list, which keeps
    // the index in range.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        // borrow takes a new reference, so the key stays alive even if the call removes it from
        // the list.
        obj key = borrow(PyList_GET_ITEM(keys.ptr(), i));
        // Keys repeated in the list are asked again and the later value overwrites the earlier in
        // the single entry.
        obj value = call_method(self, method, key);
        pyglue::set_item(out, key, value);  // the key's __hash__ and __eq__ are the caller's
    }
    return std::move(out);
}

void log_info(const State &st, py::handle self, const char *text) {
    // The text is passed unformatted, marked on the module's registration board and routed to the
    // instance's logger at info level.
    twx::transport::log_marked(st.board, self, PYGLUE_NAME("info"), text);
}

void build_class(py::module_ m, pyglue::ClassBuilder &b, const StatePtr &sp) {
    State &st = *sp;
    py::dict scope;
    // The signature strings below name these twelve objects; each is taken from the module, so the
    // module's init must have set all of them, VirtualActuatorLog included, before build_class
    // runs.
    for (const char *name : {"Any", "Callable", "Dict", "List", "Optional", "Union", "Path", "logging", "nan",
                             "TavricActuatorBase", "ActuatorWrapper", "VirtualActuatorLog"})
        scope[name] = m.attr(name);
    b.scope(scope);

    // 1 constructor
    b.def("__init__",
          "adapter_handler: Optional[Any] = None, address: Optional[int] = None, "
          "logger: Optional[logging.Logger] = None", "-> None",
          "Create a virtual actuator, optionally around a ready twin wrapper.",
        [sp](obj self, obj adapter_handler, obj address, obj logger) {
            State &st = *sp;
            // The address is checked as an optional int before the base initialiser runs, so a bad
            // address raises with no state set.
            obj addr = as_optional_int(address, "address");
            // The base initialiser always gets an int, 0 when no address was given, while
            // `_address` below keeps None, which the address property and the parameter read then
            // report.
            pyglue::super_attr(st.cls, self, "__init__")(py::arg("address") = addr.is_none() ? obj(py::int_(0)) : addr,
                                                         py::arg("logger") = logger);
            // The adapter handler is stored unchecked as the twin; None, the default, leaves the
            // actuator unconfigured.
            set_attr(self, PYGLUE_NAME("actuator"), adapter_handler);
            set_attr(self, PYGLUE_NAME("_address"), addr);
            set_attr(self, PYGLUE_NAME("_model"), py::str("virtual"));
            set_attr(self, PYGLUE_NAME("_configured_model_name"), py::none());
            set_attr(self, PYGLUE_NAME("_enabled"), py::bool_(false));
            // Enumeration members are looked up through self, so a subclass's own enumeration
            // supplies the starting mode.
            set_attr(self, PYGLUE_NAME("_mode"),
                     member(self, PYGLUE_NAME("Mode"), PYGLUE_NAME("POSITION")));
            set_attr(self, PYGLUE_NAME("_setpoint"), flt(0.0));
            set_attr(self, PYGLUE_NAME("_load_value"), flt(0.0));
            set_attr(self, PYGLUE_NAME("_feedback_items"), py::list());
            // The feedback divider starts at the RATE_1KHZ member's value, whatever it is, not at
            // a rate computed by set_feedback_rate.
            set_attr(self, PYGLUE_NAME("_feedback_rate_divider"),
                     get_attr(member(self, PYGLUE_NAME("Rates"), PYGLUE_NAME("RATE_1KHZ")), PYGLUE_NAME("value")));
            set_attr(self, PYGLUE_NAME("_latest_feedback"), py::dict());
            set_attr(self, PYGLUE_NAME("_simulation_step_count"), py::int_(0));
            set_attr(self, PYGLUE_NAME("_torque_performance"),
                     member(self, PYGLUE_NAME("TorquePerformance"), PYGLUE_NAME("BALANCED")));
            set_attr(self, PYGLUE_NAME("_speed_performance"),
                     member(self, PYGLUE_NAME("SpeedPerformance"), PYGLUE_NAME("BALANCED")));
            // A copy of the class-level defaults, so parameter writes on one instance never reach
            // the class table or other instances.
            set_attr(self, PYGLUE_NAME("_tracked_numeric_values"),
                     call_method(get_attr(self, PYGLUE_NAME("_TRACKED_NUMERIC_DEFAULTS")), PYGLUE_NAME("copy")));
            // The log class is read from the module's globals at construction time, so each
            // instance gets its own fresh log.
            set_attr(self, PYGLUE_NAME("telemetry_log"), pyglue::global(st.globals, "VirtualActuatorLog")());
            // The address reaches the twin only when both were given, and only after every
            // attribute is set, so a twin whose set_address raises leaves a fully built instance
            // behind the exception.
            if (!adapter_handler.is_none() && !addr.is_none())
                call_method(adapter_handler, PYGLUE_NAME("set_address"), addr);
        });
    // 2-5 reports
    b.property_def("address", "-> Optional[int]", "Return the configured TWX address, or None.",
        [](obj self) -> obj { return get_attr(self, PYGLUE_NAME("_address")); });
    b.property_def("model", "-> str", "Return the configured model name, else the twin's motor model.",
        [](obj self) -> obj {
            obj name = get_attr(self, PYGLUE_NAME("_configured_model_name"));
            // A configured name wins only when it is a non-empty str; None or "" fall through to
            // the twin and then to the stored "virtual".
            if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0) return name;
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            if (!twin.is_none()) {
                // The getter's absence is tested separately from its look-up, and its result is
                // turned into text with str().
                obj getter = pyglue::get_attr_or_none(twin, "get_motor_model");
                if (pyglue::has_attr(twin, "get_motor_model")) return pyglue::str_of(getter());
            }
            return get_attr(self, PYGLUE_NAME("_model"));
        });
    // Delegates through self, so an override of get_model_version changes this property too.
    b.property_def("version", "-> str", "Return the twin's build metadata.",
        [](obj self) -> obj { return call_method(self, PYGLUE_NAME("get_model_version")); });
    b.def("get_model_version", "", "-> str", "Return the twin's build metadata text, else \"virtual\".",
        [](obj self) -> obj {
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            if (!twin.is_none()) {
                // get_dtwin_version is preferred, then get_submodule_commits; a twin with neither,
                // or no twin at all, gives "virtual".
                if (pyglue::has_attr(twin, "get_dtwin_version"))
                    return pyglue::str_of(call_method(twin, PYGLUE_NAME("get_dtwin_version")));
                if (pyglue::has_attr(twin, "get_submodule_commits"))
                    return pyglue::str_of(call_method(twin, PYGLUE_NAME("get_submodule_commits")));
            }
            return py::str("virtual");
        });
    // 6 discovery
    b.static_def("discover_available_actuators", "bindings_path: Union[str, Path]", "-> List[str]",
                 "Return the actuator models with twin artifacts under a bindings directory.",
        [sp](obj bindings_path) -> obj {
            // The argument is checked first, so None or bytes raise TypeError rather than being
            // passed on.
            obj path = to_path(bindings_path, "bindings_path", false);
            try {
                return pyglue::global(sp->globals, "list_available_dtwin_artifacts")(path);
            } catch (py::error_already_set &e) {
                // Only a missing directory is turned into an empty list; every other exception
                // from the locator is raised to the caller.
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                return py::list();
            }
        });
    // 7-8 attaching a twin
    b.def("set_actuator",
          "model_name: str, library_path: Optional[Union[str, Path]] = None, "
          "bindings_root: Optional[Union[str, Path]] = None",
          "-> ActuatorWrapper",
          "Find a model's twin files (through the catalogue when one is given) and attach its twin.",
        [sp](obj self, obj model_name, obj library_path, obj bindings_root) -> obj {
            State &st = *sp;
            // model_name is checked with pyglue::exact against str before any path work is done.
            pyglue::exact(model_name, &PyUnicode_Type, "model_name");
            obj library = to_path(library_path, "library_path", true);
            obj root = to_path(bindings_root, "bindings_root", true);
            std::string quoted = "Actuator '" + pyglue::str(model_name) + "'";
            obj paths;
            // Without a library path the locator resolves both files from the model name and the
            // optional bindings root; with one, the model's spec supplies the paths, which must
            // both be present and exist on disk.
            if (library.is_none()) {
                paths = pyglue::global(st.globals, "resolve_dtwin_artifacts")(model_name, root);
                if (get_attr(paths, PYGLUE_NAME("library")).is_none() ||
                    get_attr(paths, PYGLUE_NAME("py_bindings")).is_none())
                    raise(PyExc_ValueError, (quoted + " has incomplete digital-twin paths").c_str());
            } else {
                obj spec = pyglue::global(st.globals, "get_actuator_spec")(model_name, library);
                paths = get_attr(spec, PYGLUE_NAME("dtwin_paths"));
                if (paths.is_none()) raise(PyExc_ValueError, (quoted + " has no digital-twin paths").c_str());
                if (get_attr(paths, PYGLUE_NAME("library")).is_none() ||
                    get_attr(paths, PYGLUE_NAME("py_bindings")).is_none())
                    raise(PyExc_ValueError, (quoted + " has incomplete digital-twin paths").c_str());
                // os.path.exists is looked up and called through Python, one path at a time; the
                // library is checked first, so a missing library is reported even when the
                // bindings are missing too.
                obj exists = pyglue::module_attr("os.path", "exists");
                if (!truth(exists(get_attr(paths, PYGLUE_NAME("library")))))
                    raise(PyExc_FileNotFoundError,
                          ("Library not found: " + pyglue::str(get_attr(paths, PYGLUE_NAME("library")))).c_str());
                if (!truth(exists(get_attr(paths, PYGLUE_NAME("py_bindings")))))
                    raise(PyExc_FileNotFoundError,
                          ("Bindings not found: " + pyglue::str(get_attr(paths, PYGLUE_NAME("py_bindings")))).c_str());
            }
            // The name is recorded once its twin is attached: a failed
            // attach leaves name and twin as they were.
            obj twin = get_attr(self, PYGLUE_NAME("set_actuator_from_paths"))(
                py::arg("library_path") = get_attr(paths, PYGLUE_NAME("library")),
                py::arg("bindings_path") = get_attr(paths, PYGLUE_NAME("py_bindings")));
            set_attr(self, PYGLUE_NAME("_configured_model_name"), model_name);
            // The returned twin is the one set_actuator_from_paths built, not re-read from the
            // instance.
            return twin;
        });
    b.def("set_actuator_from_paths", "library_path: Union[str, Path], bindings_path: Union[str, Path]",
          "-> ActuatorWrapper", "Attach a new twin made from a library and its bindings.",
        [sp](obj self, obj library_path, obj bindings_path) -> obj {
            // A path's text is its file-system text (str() of a PathLike need not be).
            obj lib = steal(PyOS_FSPath(to_path(library_path, "library_path", false).ptr()));
            obj bnd = steal(PyOS_FSPath(to_path(bindings_path, "bindings_path", false).ptr()));
            // The wrapper class is read from the module's globals, so a replaced module attribute
            // is the one constructed.
            obj twin = pyglue::global(sp->globals, "ActuatorWrapper")(lib, bnd);
            // The new twin replaces the previous attribute value; nothing is called on the old
            // one.
            set_attr(self, PYGLUE_NAME("actuator"), twin);
            obj addr = get_attr(self, PYGLUE_NAME("_address"));
            // A stored address is forwarded at once, so the twin's address matches the instance's
            // before any step.
            if (!addr.is_none()) call_method(twin, PYGLUE_NAME("set_address"), addr);
            // The step time is read through self after the new twin is stored, so
            // get_sim_time_step_s sees the new twin; its float value is written onto the
            // instance's log.
            obj step = as_real(call_method(self, PYGLUE_NAME("get_sim_time_step_s")));
            set_attr(get_attr(self, PYGLUE_NAME("telemetry_log")), PYGLUE_NAME("TIME_STEP"), step);
            return twin;
        });
    // 9-16 lifecycle
    b.def("connect", "timeout: float = 1.0", "-> bool", "Mark the actuator connected; the twin starts on first use.",
        [](obj self, obj timeout) -> obj {
            // The timeout is only type-checked as a float; connect never waits.
            as_float(timeout, "timeout");
            // Raises the not-configured error when no twin is attached; the twin is not
            // initialised here but on its first use through `_ensure_initialized`.
            obj twin = call_method(self, PYGLUE_NAME("_require_actuator"));
            obj addr = get_attr(self, PYGLUE_NAME("_address"));
            if (!addr.is_none()) call_method(twin, PYGLUE_NAME("set_address"), addr);
            // `_connected` is set only after any address forwarding succeeded.
            set_attr(self, PYGLUE_NAME("_connected"), py::bool_(true));
            return py::bool_(true);
        });
    b.def("disconnect", "", "-> None",
          "Disable and terminate an initialised twin and mark the actuator disconnected.",
        [](obj self) {
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            // Only an initialised twin is stopped and terminated, stop going through self so an
            // override runs before terminate; an uninitialised twin is not called at all.
            if (!twin.is_none() && initialized(twin)) {
                call_method(self, PYGLUE_NAME("stop"));
                call_method(twin, PYGLUE_NAME("terminate"));
            }
            // The instance is marked disconnected in every case, with or without a twin.
            set_attr(self, PYGLUE_NAME("_connected"), py::bool_(false));
        });
    b.def("send_ping", "timeout: float = 1.0", "-> bool",
          "Return whether the actuator is connected with a twin attached.",
        [](obj self, obj timeout) -> obj {
            as_float(timeout, "timeout");
            // No twin call is made: the answer is the stored connection flag together with whether
            // a twin is attached.
            return py::bool_(truth(get_attr(self, PYGLUE_NAME("_connected"))) &&
                             !get_attr(self, PYGLUE_NAME("actuator")).is_none());
        });
    b.def("change_address", "new_address: int", "-> None", "Check and store a new TWX address.",
        [sp](obj self, obj new_address) {
            obj addr = as_int(new_address, "new_address");
            // An address equal to the current one only logs a warning and returns, before
            // validation; for example change_address(0x20) when `_address` is already 0x20.
            if (pyglue::compare(addr, get_attr(self, PYGLUE_NAME("_address")), Py_EQ)) {
                twx::transport::log_marked(sp->board, self, PYGLUE_NAME("warning"),
                                           "New address is the same as the current address %s", addr);
                return;
            }
            // The validity check is looked up through self, so a subclass may widen or narrow the
            // accepted range.
            if (!truth(get_attr(self, PYGLUE_NAME("is_valid_actuator_address"))(addr)))
                raise(PyExc_ValueError,
                      ("Invalid new address " + pyglue::str(addr) +
                       ". Address must be between 0x10 and 0x3FFE.").c_str());
            // The address is stored before the twin is told; if the twin's set_address raises, the
            // instance already holds the new address.
            set_attr(self, PYGLUE_NAME("_address"), addr);
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            if (!twin.is_none()) call_method(twin, PYGLUE_NAME("set_address"), addr);
        });
    b.def("start", "", "-> None", "Initialise the twin on first use and enable it.",
        [](obj self) {
            // Raises when no twin is attached or the actuator is not connected, and initialises
            // the twin on first use.
            call_method(self, PYGLUE_NAME("_ensure_initialized"));
            // `_enabled` is set before the twin is enabled, so a failing set_enable still leaves
            // the flag true.
            set_attr(self, PYGLUE_NAME("_enabled"), py::bool_(true));
            call_method(get_attr(self, PYGLUE_NAME("actuator")), PYGLUE_NAME("set_enable"), py::bool_(true));
        });
    b.def("stop", "", "-> None", "Disable the twin.",
        [](obj self) {
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            // An uninitialised twin is not called; the flag is cleared anyway, so the later
            // initialisation passes False to set_enable.
            if (!twin.is_none() && initialized(twin)) call_method(twin, PYGLUE_NAME("set_enable"), py::bool_(false));
            set_attr(self, PYGLUE_NAME("_enabled"), py::bool_(false));
        });
    b.def("change_mode", "mode: TavricActuatorBase.Mode", "-> None",
          "Store the control mode and pass it to an initialised twin.",
        [](obj self, obj mode) {
            // Both `_mode` and `_current_mode` take the new mode, whatever its type; the check by
            // `.value` only happens below or at initialisation.
            set_attr(self, PYGLUE_NAME("_mode"), mode);
            set_attr(self, PYGLUE_NAME("_current_mode"), mode);
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            // Before initialisation the twin is not told; ensure_initialized later passes the
            // stored mode's value to initialize instead.
            if (!twin.is_none() && initialized(twin))
                call_method(twin, PYGLUE_NAME("set_control_type"), get_attr(mode, PYGLUE_NAME("value")));
        });
    b.def("get_mode", "", "-> TavricActuatorBase.Mode", "Return the stored control mode.",
        [](obj self) -> obj { return get_attr(self, PYGLUE_NAME("_mode")); });
    // 17 change_setpoint. What a user's control loop calls every cycle
    // (setpoint, load, step, feedback) is declared as fast functions.
    b.fast_def("change_setpoint", "setpoint: float", "-> None",
               "Store the reference handed to the twin on the following steps.",
               [](PyObject *self, PyObject *setpoint) {
                   // The setpoint is only stored as a float; each following tick hands it to the
                   // twin.
                   set_attr(self, STATE_NAME("_setpoint"), as_float(setpoint, "setpoint"));
               });
    // 18-21 typed setpoints
    b.def("change_torque_setpoint",
          "setpoint: float, id_Kp: float = nan, id_Ki: float = nan, iq_Kp: float = nan, iq_Ki: float = nan",
          "-> None", "Switch to torque mode, store the torque reference and apply the given current gains.",
        [sp](obj self, obj setpoint, obj id_Kp, obj id_Ki, obj iq_Kp, obj iq_Ki) {
            // Every argument is converted before any effect, so a bad gain raises before the mode
            // changes or the setpoint is stored.
            obj sp_ = as_float(setpoint, "setpoint");
            obj dkp = as_float(id_Kp, "id_Kp"), dki = as_float(id_Ki, "id_Ki");
            obj qkp = as_float(iq_Kp, "iq_Kp"), qki = as_float(iq_Ki, "iq_Ki");
            // The mode changes only when it differs, through self so an override of change_mode
            // runs.
            call_method(self, PYGLUE_NAME("_change_mode_if_needed"),
                        member(self, PYGLUE_NAME("Mode"), PYGLUE_NAME("TORQUE")));
            set_attr(self, PYGLUE_NAME("_setpoint"), sp_);
            // The twin is touched only when a d-axis gain was given; a missing one keeps the
            // twin's current value, e.g. id_Kp=2.0 alone gives set_current_gains(2.0, current Ki).
            if (!is_nan_obj(self, dkp) || !is_nan_obj(self, dki)) {
                obj twin = call_method(self, PYGLUE_NAME("_require_actuator"));
                auto [p, i] = unpack2(call_method(twin, PYGLUE_NAME("get_current_gains")));
                get_attr(twin, PYGLUE_NAME("set_current_gains"))(is_nan_obj(self, dkp) ? p : dkp,
                                                                 is_nan_obj(self, dki) ? i : dki);
            }
            // Both values come from as_float and so are exact floats, which lets PyFloat_AS_DOUBLE
            // read them directly.
            auto differ = [](py::handle a, py::handle b) {
                return PyFloat_AS_DOUBLE(a.ptr()) != PyFloat_AS_DOUBLE(b.ptr());
            };
            // The q-axis gains are never sent; the warning fires only when a q gain and its d gain
            // were both given and differ, e.g. iq_Kp=3.0 with id_Kp=2.0, while iq_Kp alone is
            // dropped without a warning.
            if ((!is_nan_obj(self, qkp) && !is_nan_obj(self, dkp) && differ(qkp, dkp)) ||
                (!is_nan_obj(self, qki) && !is_nan_obj(self, dki) && differ(qki, dki)))
                twx::transport::log_marked(
                    sp->board, self, PYGLUE_NAME("warning"),
                    "Virtual actuator exposes shared current gains; q-axis gains cannot differ from d-axis gains.");
        });
    b.def("change_speed_setpoint",
          "setpoint: float, FF_gain: float = nan, spd_Ki: float = nan, spd_Kp: float = nan, "
          "ref_ff_torque: float = nan", "-> None",
          "Switch to speed mode, store the speed reference and apply the given options.",
        [](obj self, obj setpoint, obj FF_gain, obj spd_Ki, obj spd_Kp, obj ref_ff_torque) {
            obj s = as_float(setpoint, "setpoint");
            obj ff = as_float(FF_gain, "FF_gain"), ki = as_float(spd_Ki, "spd_Ki"), kp = as_float(spd_Kp, "spd_Kp");
            obj t = as_float(ref_ff_torque, "ref_ff_torque");
            // The speed options are passed on as keywords to the helper, which converts them again
            // and applies only those given.
            call_method(self, PYGLUE_NAME("_change_mode_if_needed"),
                        member(self, PYGLUE_NAME("Mode"), PYGLUE_NAME("SPEED")));
            set_attr(self, PYGLUE_NAME("_setpoint"), s);
            get_attr(self, PYGLUE_NAME("_apply_speed_setpoint_options"))(
                py::arg("FF_gain") = ff, py::arg("spd_Ki") = ki, py::arg("spd_Kp") = kp, py::arg("ref_ff_torque") = t);
        });
    b.def("change_position_setpoint",
          "setpoint: float, FF_gain: float = nan, spd_Ki: float = nan, spd_Kp: float = nan, pos_Kp: float = nan, "
          "ref_ff_torque: float = nan", "-> None",
          "Switch to position mode, store the position reference and apply the given options.",
        [](obj self, obj setpoint, obj FF_gain, obj spd_Ki, obj spd_Kp, obj pos_Kp, obj ref_ff_torque) {
            obj s = as_float(setpoint, "setpoint");
            obj ff = as_float(FF_gain, "FF_gain"), ki = as_float(spd_Ki, "spd_Ki"), kp = as_float(spd_Kp, "spd_Kp");
            obj pk = as_float(pos_Kp, "pos_Kp"), t = as_float(ref_ff_torque, "ref_ff_torque");
            call_method(self, PYGLUE_NAME("_change_mode_if_needed"),
                        member(self, PYGLUE_NAME("Mode"), PYGLUE_NAME("POSITION")));
            set_attr(self, PYGLUE_NAME("_setpoint"), s);
            get_attr(self, PYGLUE_NAME("_apply_speed_setpoint_options"))(
                py::arg("FF_gain") = ff, py::arg("spd_Ki") = ki, py::arg("spd_Kp") = kp, py::arg("ref_ff_torque") = t);
            // The position gain is applied last, after the speed options, through a fresh
            // `_require_actuator` call.
            if (!is_nan_obj(self, pk))
                call_method(call_method(self, PYGLUE_NAME("_require_actuator")), PYGLUE_NAME("set_position_kp"), pk);
        });
    b.def("change_impedance_setpoint",
          "setpoint: float, FF_gain: float = nan, K_stiff: float = nan, K_damp: float = nan, J_imp: float = nan, "
          "ref_ff_torque: float = nan, ref_impedance_spd: float = nan, ref_impedance_acel: float = nan", "-> None",
          "Switch to impedance mode, store the position reference and apply the given impedance options.",
        [](obj self, obj setpoint, obj FF_gain, obj K_stiff, obj K_damp, obj J_imp, obj ref_ff_torque,
           obj ref_impedance_spd, obj ref_impedance_acel) {
            obj s = as_float(setpoint, "setpoint");
            obj ff = as_float(FF_gain, "FF_gain"), ks = as_float(K_stiff, "K_stiff"), kd = as_float(K_damp, "K_damp");
            obj j = as_float(J_imp, "J_imp"), t = as_float(ref_ff_torque, "ref_ff_torque");
            obj rs = as_float(ref_impedance_spd, "ref_impedance_spd");
            obj ra = as_float(ref_impedance_acel, "ref_impedance_acel");
            call_method(self, PYGLUE_NAME("_change_mode_if_needed"),
                        member(self, PYGLUE_NAME("Mode"), PYGLUE_NAME("IMPEDANCE")));
            set_attr(self, PYGLUE_NAME("_setpoint"), s);
            // The feed-forward gain goes through `_set_feedforward_gain`, which also records it in
            // the tracked table.
            if (!is_nan_obj(self, ff)) call_method(self, PYGLUE_NAME("_set_feedforward_gain"), ff);
            // Either stiffness or damping given rewrites all three impedance gains: the missing
            // ones and t_ff are read back from the twin first, e.g. K_stiff=50.0 alone gives
            // set_impedance_gains(50.0, current k_damp, current t_ff).
            if (!is_nan_obj(self, ks) || !is_nan_obj(self, kd)) {
                obj twin = call_method(self, PYGLUE_NAME("_require_actuator"));
                obj current = call_method(twin, PYGLUE_NAME("get_impedance_gains"));
                obj stiff = is_nan_obj(self, ks) ? pyglue::get_item(current, py::str("k_stiff")) : ks;
                obj damp = is_nan_obj(self, kd) ? pyglue::get_item(current, py::str("k_damp")) : kd;
                obj tff = pyglue::get_item(current, py::str("t_ff"));
                get_attr(twin, PYGLUE_NAME("set_impedance_gains"))(stiff, damp, tff);
            }
            // The inertia is dropped without notice when the twin has no set_impedance_inertia.
            if (!is_nan_obj(self, j)) {
                obj twin = call_method(self, PYGLUE_NAME("_require_actuator"));
                if (pyglue::has_attr(twin, "set_impedance_inertia"))
                    call_method(twin, PYGLUE_NAME("set_impedance_inertia"), j);
            }
            // The torque feed-forward is applied after the impedance gains, with its own
            // `_require_actuator` call.
            if (!is_nan_obj(self, t))
                call_method(call_method(self, PYGLUE_NAME("_require_actuator")), PYGLUE_NAME("set_torque_feedforward"),
                            t);
            // The references are passed together, None standing for the one not given; a twin
            // without set_impedance_references gets neither.
            if (!is_nan_obj(self, rs) || !is_nan_obj(self, ra)) {
                obj twin = call_method(self, PYGLUE_NAME("_require_actuator"));
                if (pyglue::has_attr(twin, "set_impedance_references"))
                    get_attr(twin, PYGLUE_NAME("set_impedance_references"))(is_nan_obj(self, rs) ? obj(py::none()) : rs,
                                                          is_nan_obj(self, ra) ? obj(py::none()) : ra);
            }
        });
    // 22-28 homing and feedback
    b.def("set_home_position", "", "-> None",
          "Initialise the twin on first use and make its present position the zero.",
        [](obj self) {
            // The twin is initialised first, so homing needs a twin attached and connect() called.
            call_method(self, PYGLUE_NAME("_ensure_initialized"));
            call_method(get_attr(self, PYGLUE_NAME("actuator")), PYGLUE_NAME("set_home_position"));
        });
    b.def("set_feedback_callback", "callback: Optional[Callable[[Optional[int], dict], None]]", "-> None",
          "Store the callback that stepping fires with (address, feedback).",
        [](obj self, obj callback) { set_attr(self, PYGLUE_NAME("_feedback_callback"), callback); });
    b.def("set_error_callback", "callback: Callable[[Optional[int], dict], None]", "-> None",
          "Store the error callback; the virtual actuator never calls it.",
        [](obj self, obj callback) { set_attr(self, PYGLUE_NAME("_error_callback"), callback); });
    b.def("set_feedback_items", "items: List[TavricActuatorBase.TWX_Items]", "-> None",
          "Choose the items sampled after each step.",
        [](obj self, obj items) {
            // items must be an exact list, and a shallow slice copy is stored, so the caller's
            // later changes to their own list do not reach the sampling.
            py::list list = pyglue::exact_list(items, "items");
            set_attr(self, PYGLUE_NAME("_feedback_items"),
                     steal(PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()))));
            // The latest snapshot is reset to an empty dict, so get_feedback holds no entries for
            // items no longer sampled until the next step.
            set_attr(self, PYGLUE_NAME("_latest_feedback"), py::dict());
        });
    b.def("set_feedback_rate", "rate: Union[TavricActuatorBase.Rates, int]", "-> None",
          "Set how often stepping fires the feedback callback.",
        [sp](obj self, obj rate) {
            State &st = *sp;
            obj rates = st.cls.attr("Rates");
            double target;
            // A Rates member is recognised by isinstance; DISABLED stores a divider of 0 and
            // returns before the simulation rate is read.
            if (pyglue::is_instance(rate, rates)) {
                if (rate.is(rates.attr("DISABLED"))) {
                    set_attr(self, PYGLUE_NAME("_feedback_rate_divider"), py::int_(0));
                    return;
                }
                // For any other member the target frequency is RATE_1HZ's value divided by the
                // member's value, taken in true division as floats.
                obj one_hz = as_real(get_attr(rates.attr("RATE_1HZ"), PYGLUE_NAME("value")));
                target = pyglue::as_double(
                    pyglue::arithmetic(PyNumber_TrueDivide, one_hz, get_attr(rate, PYGLUE_NAME("value"))));
            } else if (!PyLong_Check(rate.ptr())) {
                // Any non-int, non-Rates value raises TypeError naming its type; bool passes as an
                // int, so True asks for 1 Hz.
                obj type_name = get_attr((PyObject *)Py_TYPE(rate.ptr()), PYGLUE_NAME("__name__"));
                raise(PyExc_TypeError, ("rate must be a Rates enum or int, got " + pyglue::str(type_name)).c_str());
            } else {
                // Judged by its exact integer value: an int subclass's
                // comparisons and float conversion need not tell the truth.
                obj hz = steal(PyNumber_Index(rate.ptr()));
                // Zero is treated like DISABLED, storing divider 0 without reading the simulation
                // rate.
                int sign = PyObject_RichCompareBool(hz.ptr(), py::int_(0).ptr(), Py_EQ);
                if (sign < 0) throw py::error_already_set();
                if (sign) {
                    set_attr(self, PYGLUE_NAME("_feedback_rate_divider"), py::int_(0));
                    return;
                }
                // A negative int raises ValueError with its value.
                if (truth(steal(PyObject_RichCompare(hz.ptr(), py::int_(0).ptr(), Py_LT))))
                    raise(PyExc_ValueError, ("Rate must be non-negative, got " + pyglue::str(hz)).c_str());
                // An int too large for a double raises OverflowError here.
                target = PyLong_AsDouble(hz.ptr());
                if (PyErr_Occurred()) throw py::error_already_set();
            }
            // The simulation rate is read through self and raises RuntimeError when the twin's
            // step time is not positive.
            obj sim = as_real(call_method(self, PYGLUE_NAME("get_sim_rate_hz")));
            double sim_hz = PyFloat_AS_DOUBLE(sim.ptr());
            // A rate above the simulation rate is refused, e.g. 2000 Hz against a 1000 Hz
            // simulation.
            if (target > sim_hz)
                raise(PyExc_ValueError,
                      ("Rate cannot exceed DTwin simulation rate of " + pyglue::format(sim, "g") + " Hz").c_str());
            // The divider is the rounded ratio of rates, nearbyint rounding halves to even under
            // the default mode: at 1000 Hz, 100 gives 10, 300 gives 3 and 400 gives 2 (2.5 rounds
            // down); the clamp keeps it at 1 or more for any ratio below one.
            double divider = std::nearbyint(sim_hz / target);
            obj value = steal(PyLong_FromDouble(divider < 1.0 ? 1.0 : divider));
            set_attr(self, PYGLUE_NAME("_feedback_rate_divider"), value);
        });
    b.def("get_items_blocking", "items: List[TavricActuatorBase.TWX_Items], timeout: float = 1.0",
          "-> Dict[TavricActuatorBase.TWX_Items, float]", "Return the present values of at most ten feedback items.",
        [sp](obj self, obj items, obj timeout) -> obj {
            State &st = *sp;
            // items must be an exact list; the timeout is only type-checked.
            py::list list = pyglue::exact_list(items, "items");
            as_float(timeout, "timeout");
            // A twin must be attached even for an empty list, before the cap is read.
            call_method(self, PYGLUE_NAME("_require_actuator"));
            obj limit = pyglue::global(st.globals, "TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST");
            // The cap is read from the module's globals on every call and converted to Py_ssize_t,
            // raising OverflowError when it does not fit.
            Py_ssize_t cap = PyNumber_AsSsize_t(limit.ptr(), PyExc_OverflowError);
            if (cap == -1 && PyErr_Occurred()) throw py::error_already_set();
            // A longer list warns at the caller's stack level and keeps only the first cap items;
            // with a cap of ten, items eleven and twelve of a twelve-item list are dropped.
            if (PyList_GET_SIZE(list.ptr()) > cap) {
                pyglue::warn("Feedback item requests are limited to " + pyglue::str(limit) +
                                 "; the extra items will be ignored.",
                             PyExc_UserWarning, pyglue::stacklevel_past_defs(st.module.attr("__name__")));
                // The slice is a new list, so the caller's list is not shortened.
                list = steal<py::list>(PyList_GetSlice(list.ptr(), 0, cap));
            }
            // Each value comes from `_get_item_value` through self; repeated items give one entry.
            return value_per_key(self, PYGLUE_NAME("_get_item_value"), list);
        });
    b.fast_def("get_feedback", "", "-> Dict[TavricActuatorBase.TWX_Items, float]",
               "Return a copy of the latest feedback snapshot.",
               [](PyObject *self) { return copy_dict(get_attr(self, PYGLUE_NAME("_latest_feedback"))); });
    // 29-36 parameters and stored settings
    b.def("set_parameters", "parameters: Dict[TavricActuatorBase.TWX_Parameters, float]", "-> None",
          "Write each parameter, in the dictionary's order.",
        [](obj self, obj parameters) {
            // parameters must be an exact dict.
            py::dict table = pyglue::exact_dict(parameters, "parameters");
            // The items view is walked as it stands; each pair is a 2-tuple, read by index, and
            // the writes happen one by one, so a failing write leaves the earlier ones applied and
            // the later ones not made.
            obj items = steal(pyglue::call_method_no_args(table.ptr(), PYGLUE_NAME("items")));
            obj it = pyglue::iterate(items);
            for (obj pair = pyglue::next_item(it); pair; pair = pyglue::next_item(it))
                get_attr(self, PYGLUE_NAME("_set_parameter_value"))(borrow(PyTuple_GET_ITEM(pair.ptr(), 0)),
                                                  borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
        });
    b.def("get_parameters", "parameters: List[TavricActuatorBase.TWX_Parameters], timeout: float = 1.0",
          "-> Dict[TavricActuatorBase.TWX_Parameters, float]", "Read the given parameters.",
        [](obj self, obj parameters, obj timeout) -> obj {
            py::list list = pyglue::exact_list(parameters, "parameters");
            as_float(timeout, "timeout");
            // Each read goes through `_get_parameter_value` on self; unknown parameters come back
            // as NaN rather than raising.
            return value_per_key(self, PYGLUE_NAME("_get_parameter_value"), list);
        });
    b.def("get_parameters_all", "", "-> Dict[TavricActuatorBase.TWX_Parameters, float]", "Read every parameter.",
        [sp](obj self) -> obj {
            // The enumeration's own __iter__ is Python code.
            return call_method(self, PYGLUE_NAME("get_parameters"), pyglue::list_of(sp->cls.attr("TWX_Parameters")));
        });
    b.def("set_can_high_speed", "enabled: bool", "-> None", "Store the CAN high-speed flag.",
        [sp](obj self, obj enabled) {
            // Any value is reduced by truth, so 0, "" and None all mean off.
            bool on = truth(enabled);
            set_attr(self, PYGLUE_NAME("_can_high_speed"), py::bool_(on));
            obj table = tracked(self);
            // Stored as 1.0 or 0.0 in the tracked table, which is where `_get_parameter_value`
            // reads CAN_HIGH_SPEED back.
            pyglue::set_item(table, param(*sp, "CAN_HIGH_SPEED"), flt(on ? 1.0 : 0.0));
        });
    b.def("set_torque_performance", "performance: TavricActuatorBase.TorquePerformance", "-> None",
          "Store the torque performance preset.",
        [](obj self, obj performance) { set_attr(self, PYGLUE_NAME("_torque_performance"), performance); });
    b.def("set_speed_performance", "performance: TavricActuatorBase.SpeedPerformance", "-> None",
          "Store the speed performance preset.",
        [](obj self, obj performance) { set_attr(self, PYGLUE_NAME("_speed_performance"), performance); });
    b.def("save_config", "", "-> None", "Log that the virtual actuator persists nothing.",
        [sp](obj self) { log_info(*sp, self, "Virtual actuators do not persist configuration."); });
    b.def("blink", "timeout: float = 1.0", "-> None", "Log that blinking does nothing.",
        [sp](obj self, obj timeout) {
            // The timeout is only type-checked before the info line is logged.
            as_float(timeout, "timeout");
            log_info(*sp, self, "Blink is a no-op for the virtual actuator.");
        });
    // 37-42 stepping and the clock
    b.fast_def("step", "load: Optional[float] = None, steps: int = 1", "-> Dict[TavricActuatorBase.TWX_Items, float]",
               "Run simulation steps under the load, log each, fire feedback; return the latest snapshot.",
               [sp](PyObject *self, PyObject *load, PyObject *steps) { return step(*sp, self, load, steps); });
    b.def("start_steps", "step_number: int", "-> None", "Run that many simulation steps.",
        [](obj self, obj step_number) {
            // Only the step count is given, so the stored load is kept; the call goes through
            // self.step, and its snapshot is discarded.
            obj n = as_int(step_number, "step_number");
            get_attr(self, PYGLUE_NAME("step"))(py::arg("steps") = n);
        });
    b.fast_def("change_load", "load: float", "-> None",
               "Store the load torque handed to the twin on the following steps.",
               [](PyObject *self, PyObject *load) {
                   // The same attribute that step's load argument overwrites; the value is
                   // converted to float first.
                   set_attr(self, PYGLUE_NAME("_load_value"), as_float(load, "load"));
               });
    b.def("get_sim_time", "round_dec: int = 3", "-> float",
          "Return the newest telemetry stamp, rounded; 0.0 before any step.",
        [](obj self, obj round_dec) -> obj {
            // The digit count must be an int, checked before the log is read.
            obj digits = as_int(round_dec, "round_dec");
            obj times = get_attr(get_attr(self, PYGLUE_NAME("telemetry_log")), PYGLUE_NAME("time"));
            // An empty time sequence, before any step, gives 0.0.
            if (!truth(times)) return flt(0.0);
            obj last = as_real(pyglue::get_item(times, py::int_(-1)));
            // The newest stamp, as a float, is rounded by float.__round__, e.g. 0.0123456 with
            // round_dec=3 gives 0.012.
            return steal(pyglue::call_method_one_arg(last.ptr(), PYGLUE_NAME("__round__"), digits.ptr()));
        });
    b.def("get_sim_time_step_s", "", "-> float", "Return the twin's step time in seconds.",
        [](obj self) -> obj {
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            // The twin's own step time wins when it reports one; otherwise the value stored on the
            // log is used, both returned as floats.
            if (!twin.is_none() && pyglue::has_attr(twin, "get_sim_time_step_s"))
                return as_real(call_method(twin, PYGLUE_NAME("get_sim_time_step_s")));
            return as_real(get_attr(get_attr(self, PYGLUE_NAME("telemetry_log")), PYGLUE_NAME("TIME_STEP")));
        });
    b.def("get_sim_rate_hz", "", "-> float", "Return the twin's step rate in Hz.",
        [](obj self) -> obj {
            obj step = call_method(self, PYGLUE_NAME("get_sim_time_step_s"));
            // The step time must compare greater than zero; zero, negatives and NaN (which
            // compares false) raise RuntimeError with its repr.
            if (!pyglue::compare(step, flt(0.0), Py_GT))
                raise(PyExc_RuntimeError,
                      ("Invalid DTwin simulation timestep: " + pyglue::str(py::repr(as_real(step)))).c_str());
            // The rate is 1/step in true division, e.g. a step of 0.001 s gives about 1000 Hz.
            return pyglue::arithmetic(PyNumber_TrueDivide, flt(1.0), step);
        });
    // 43-48 state views
    b.def("get_all_parameters", "", "-> Dict[str, Dict[str, float]]",
          "Return the twin's controller, impedance, limit, profile and filter values by group.",
        [sp](obj self) -> obj {
            State &st = *sp;
            // A twin must be attached; its pid, imp and lim structures are then read attribute by
            // attribute.
            obj twin = call_method(self, PYGLUE_NAME("_require_actuator"));
            obj pid = get_attr(twin, PYGLUE_NAME("pid")), imp = get_attr(twin, PYGLUE_NAME("imp"));
            obj lim = get_attr(twin, PYGLUE_NAME("lim"));
            obj n = flt(kNaN);
            py::dict gains, impedance, limits, profile;
            gains["pos_kp"] = as_real(get_attr(pid, PYGLUE_NAME("pos_Kp")));
            // pos_Ki, pos_Kd and J_imp may be absent and then report NaN; every other field must
            // exist and convert to float, or the call raises.
            gains["pos_ki"] = optional_real(pid, "pos_Ki", n);
            gains["pos_kd"] = optional_real(pid, "pos_Kd", n);
            gains["spd_kp"] = as_real(get_attr(pid, PYGLUE_NAME("spd_Kp")));
            gains["spd_ki"] = as_real(get_attr(pid, PYGLUE_NAME("spd_Ki")));
            gains["id_kp"] = as_real(get_attr(pid, PYGLUE_NAME("id_Kp")));
            gains["id_ki"] = as_real(get_attr(pid, PYGLUE_NAME("id_Ki")));
            {
                // The twin's own FF_gain wins when its pid structure has one; otherwise the
                // recorded FF_GAIN from the tracked table is reported.
                PyObject *r = pyglue::attr_if_present(pid, py::str("FF_gain"));
                gains["ff_gain"] = r ? as_real(steal(r)) : pyglue::get_item(tracked(self), param(st, "FF_GAIN"));
            }
            impedance["k_stiff"] = as_real(get_attr(imp, PYGLUE_NAME("K_stiff")));
            impedance["k_damp"] = as_real(get_attr(imp, PYGLUE_NAME("K_damp")));
            impedance["t_ff"] = as_real(get_attr(imp, PYGLUE_NAME("T_FF")));
            impedance["j_imp"] = optional_real(imp, "J_imp", n);
            // Limit and profile fields are keyed by their twin field names, unchanged.
            for (const char *f : {"lim_T", "lim_pos_max", "lim_pos_min", "lim_spd_max", "lim_spd_min"})
                limits[f] = as_real(get_attr(lim, py::str(f).ptr()));
            for (const char *f : {"prof_pos_max", "prof_pos_min", "prof_spd_max", "prof_spd_min"})
                profile[f] = as_real(get_attr(lim, py::str(f).ptr()));
            obj filter;
            // A twin reporting filter cut-offs supplies the whole filter group as returned,
            // unconverted; otherwise the two tracked cut-offs are used.
            PyObject *getter = pyglue::attr_if_present(twin, py::str("get_filter_cutoffs"));
            if (getter) {
                filter = steal(pyglue::call_no_args(steal(getter).ptr()));
            } else {
                py::dict f;
                f["speed_cutoff"] = pyglue::get_item(tracked(self), param(st, "TWX_PARAM_SPEED_CUTOFF"));
                f["current_cutoff"] = pyglue::get_item(tracked(self), param(st, "TWX_PARAM_CURRENT_CUTOFF"));
                filter = std::move(f);
            }
            py::dict out;
            out["pid"] = gains;
            out["impedance"] = impedance;
            out["limits"] = limits;
            out["profile"] = profile;
            out["filter"] = filter;
            return std::move(out);
        });
    // Each view names a twin structure and a half-open range of entries in tv::kSources whose
    // fields it reports.
    struct View {
        const char *name, *structure, *doc;
        size_t begin, end;
    };
    // get_info reports kSources entries 0 to 13, get_motor_state entries 14 to 36.
    for (View v : {View{"get_info", "info", "Return the twin's controller references and feedbacks.", 0, 14},
                   View{"get_motor_state", "motor", "Return the twin's motor model state.", 14, 37}}) {
        // The view is captured by value, so each method keeps its own structure name and range
        // after the loop ends.
        b.def(v.name, "", "-> Dict[str, float]", v.doc, [v](obj self) -> obj {
            // The structure is read through `_require_actuator` on self, so these views raise when
            // no twin is attached.
            obj s = get_attr(call_method(self, PYGLUE_NAME("_require_actuator")), py::str(v.structure).ptr());
            py::dict out;
            for (size_t i = v.begin; i < v.end; ++i)
                out[tv::kSources[i].field] = as_real(get_attr(s, py::str(tv::kSources[i].field).ptr()));
            return std::move(out);
        });
    }
    b.def("get_measurements", "", "-> Dict[str, float]", "Return the twin's measurements.",
        [](obj self) -> obj {
            obj s = get_attr(call_method(self, PYGLUE_NAME("_require_actuator")), PYGLUE_NAME("meas"));
            py::dict out;
            // The two turn counts are reported as ints, every other measurement as a float.
            out["turn"] = pyglue::int_of(get_attr(s, PYGLUE_NAME("turn")));
            out["turn2"] = pyglue::int_of(get_attr(s, PYGLUE_NAME("turn2")));
            for (const char *f : {"T", "e_pos", "pos", "pos2", "spd", "spd2"})
                out[f] = as_real(get_attr(s, py::str(f).ptr()));
            return std::move(out);
        });
    b.def("get_debug_flags", "", "-> Dict[str, bool]", "Return the twin's limit and error flags.",
        [](obj self) -> obj {
            obj s = get_attr(call_method(self, PYGLUE_NAME("_require_actuator")), PYGLUE_NAME("debug"));
            py::dict out;
            // The range runs over the debug structure's entries in kSources, from its start to the
            // next structure's start; each flag is reduced to a bool by truth.
            for (size_t i = tv::kStructBegin[tv::kDebug]; i < tv::kStructBegin[tv::kDebug + 1]; ++i)
                out[tv::kSources[i].field] = py::bool_(truth(get_attr(s, py::str(tv::kSources[i].field).ptr())));
            return std::move(out);
        });
    b.def("has_errors", "", "-> bool", "Return whether any debug flag of the twin is set.",
        [](obj self) -> obj {
            // The flags come through self, so an override of get_debug_flags decides; the scan
            // stops at the first true value, and an empty mapping gives False.
            obj flags = call_method(self, PYGLUE_NAME("get_debug_flags"));
            obj values = steal(pyglue::call_method_no_args(flags.ptr(), PYGLUE_NAME("values")));
            obj it = pyglue::iterate(values);
            for (obj v = pyglue::next_item(it); v; v = pyglue::next_item(it))
                if (truth(v)) return py::bool_(true);
            return py::bool_(false);
        });
    // 49-50 guards
    b.def("_require_actuator", "", "-> ActuatorWrapper", "Return the attached twin, else raise.",
        [](obj self) -> obj { return require_actuator(self); });
    b.def("_ensure_initialized", "", "-> None", "Require a connection and initialise the twin on first use.",
        [sp](obj self) { ensure_initialized(*sp, self); });
    // 51-52 setpoint helpers
    b.def("_change_mode_if_needed", "mode: TavricActuatorBase.Mode", "-> None",
          "Change the mode when it differs from the stored one.",
        [](obj self, obj mode) {
            // Modes are compared with !=, so an equal mode makes no call and the twin is not sent
            // its control type again.
            if (pyglue::compare(get_attr(self, PYGLUE_NAME("_mode")), mode, Py_NE))
                call_method(self, PYGLUE_NAME("change_mode"), mode);
        });
    b.def("_apply_speed_setpoint_options",
          "FF_gain: float = nan, spd_Ki: float = nan, spd_Kp: float = nan, ref_ff_torque: float = nan", "-> None",
          "Apply the given speed-loop options.",
        [](obj self, obj FF_gain, obj spd_Ki, obj spd_Kp, obj ref_ff_torque) {
            obj ff = as_float(FF_gain, "FF_gain"), ki = as_float(spd_Ki, "spd_Ki"), kp = as_float(spd_Kp, "spd_Kp");
            obj t = as_float(ref_ff_torque, "ref_ff_torque");
            if (!is_nan_obj(self, ff)) call_method(self, PYGLUE_NAME("_set_feedforward_gain"), ff);
            // Either speed gain given rewrites both, the missing one read back from the twin; note
            // that set_speed_gains takes Kp first although the signature lists spd_Ki first.
            if (!is_nan_obj(self, kp) || !is_nan_obj(self, ki)) {
                obj twin = call_method(self, PYGLUE_NAME("_require_actuator"));
                auto [p, i] = unpack2(call_method(twin, PYGLUE_NAME("get_speed_gains")));
                get_attr(twin, PYGLUE_NAME("set_speed_gains"))(is_nan_obj(self, kp) ? p : kp,
                                                               is_nan_obj(self, ki) ? i : ki);
            }
            // The torque feed-forward is applied last, with its own `_require_actuator` call.
            if (!is_nan_obj(self, t))
                call_method(call_method(self, PYGLUE_NAME("_require_actuator")), PYGLUE_NAME("set_torque_feedforward"),
                            t);
        });
    // 53-54 items
    b.def("_build_feedback_snapshot", "", "-> Dict[TavricActuatorBase.TWX_Items, float]",
          "Return the present values of the configured feedback items.",
        [sp](obj self) -> obj { return build_snapshot(*sp, self); });
    b.def("_get_item_value", "item: TavricActuatorBase.TWX_Items", "-> float",
          "Return one feedback item's value from the twin.",
        [sp](obj self, obj item) -> obj { return item_value(*sp, self, item); });
    // 55-62 parameter routing
    b.def("_set_parameter_value", "parameter: TavricActuatorBase.TWX_Parameters, value: float", "-> None",
          "Route one parameter write.",
        [sp](obj self, obj parameter, obj value) {
            State &st = *sp;
            // The value is converted before routing, so a bad value raises for every parameter.
            obj v = as_float(value, "value");
            // The path table is read through self; a parameter with a path is written at that path
            // and none of the named branches is tried.
            obj path = path_of_parameter(get_attr(self, PYGLUE_NAME("_PARAMETER_PATHS")), parameter);
            if (path) {
                get_attr(self, PYGLUE_NAME("_write_path"))(path, v);
            } else if (is_param(st, parameter, "FF_GAIN")) {
                call_method(self, PYGLUE_NAME("_set_feedforward_gain"), v);
            } else if (is_param(st, parameter, "TWX_PARAM_SPEED_CUTOFF")) {
                get_attr(self, PYGLUE_NAME("_set_filter_cutoff"))(py::arg("speed_cutoff") = v);
            } else if (is_param(st, parameter, "TWX_PARAM_CURRENT_CUTOFF")) {
                get_attr(self, PYGLUE_NAME("_set_filter_cutoff"))(py::arg("current_cutoff") = v);
            } else if (is_param(st, parameter, "SETPOINT")) {
                set_attr(self, PYGLUE_NAME("_setpoint"), v);
            } else if (is_param(st, parameter, "MODE")) {
                // MODE is turned to an int and then to a member of self.Mode, and applied through
                // change_mode on self.
                call_method(self, PYGLUE_NAME("change_mode"),
                            get_attr(self, PYGLUE_NAME("Mode"))(pyglue::int_of(v)));
            } else if (is_param(st, parameter, "TORQUE_PERFORMANCE")) {
                set_attr(self, PYGLUE_NAME("_torque_performance"),
                         get_attr(self, PYGLUE_NAME("TorquePerformance"))(pyglue::int_of(v)));
            } else if (is_param(st, parameter, "SPEED_PERFORMANCE")) {
                set_attr(self, PYGLUE_NAME("_speed_performance"),
                         get_attr(self, PYGLUE_NAME("SpeedPerformance"))(pyglue::int_of(v)));
            } else if (is_param(st, parameter, "TWX_ADDRESS")) {
                // The address goes through change_address on self, so it is validated and
                // forwarded to the twin.
                call_method(self, PYGLUE_NAME("change_address"), pyglue::int_of(v));
            } else if (is_param(st, parameter, "CAN_HIGH_SPEED")) {
                // Any non-zero value means on, NaN included, since NaN != 0.0 is true.
                call_method(self, PYGLUE_NAME("set_can_high_speed"), py::bool_(PyFloat_AS_DOUBLE(v.ptr()) != 0.0));
            } else {
                // Every other parameter is only recorded in the tracked table; nothing reaches the
                // twin.
                pyglue::set_item(tracked(self), parameter, v);
            }
        });
    b.def("_get_parameter_value", "parameter: TavricActuatorBase.TWX_Parameters", "-> float",
          "Route one parameter read.",
        [sp](obj self, obj parameter) -> obj {
            State &st = *sp;
            // Reads follow the same order as writes: a path wins, then the named parameters, then
            // the tracked table.
            obj path = path_of_parameter(get_attr(self, PYGLUE_NAME("_PARAMETER_PATHS")), parameter);
            if (path) return call_method(self, PYGLUE_NAME("_read_path"), path);
            if (is_param(st, parameter, "FF_GAIN")) return call_method(self, PYGLUE_NAME("_get_feedforward_gain"));
            if (is_param(st, parameter, "TWX_PARAM_SPEED_CUTOFF"))
                return call_method(self, PYGLUE_NAME("_get_filter_cutoff"), py::str("speed_cutoff"));
            if (is_param(st, parameter, "TWX_PARAM_CURRENT_CUTOFF"))
                return call_method(self, PYGLUE_NAME("_get_filter_cutoff"), py::str("current_cutoff"));
            // MODE and the performance presets report the stored member's value as a float.
            if (is_param(st, parameter, "MODE"))
                return as_real(get_attr(get_attr(self, PYGLUE_NAME("_mode")), PYGLUE_NAME("value")));
            if (is_param(st, parameter, "SETPOINT")) return as_real(get_attr(self, PYGLUE_NAME("_setpoint")));
            if (is_param(st, parameter, "TORQUE_PERFORMANCE"))
                return as_real(get_attr(get_attr(self, PYGLUE_NAME("_torque_performance")), PYGLUE_NAME("value")));
            if (is_param(st, parameter, "SPEED_PERFORMANCE"))
                return as_real(get_attr(get_attr(self, PYGLUE_NAME("_speed_performance")), PYGLUE_NAME("value")));
            if (is_param(st, parameter, "TWX_ADDRESS")) {
                obj addr = get_attr(self, PYGLUE_NAME("_address"));
                // A missing address reports NaN.
                return addr.is_none() ? flt(kNaN) : as_real(addr);
            }
            obj table = tracked(self);
            // CAN_HIGH_SPEED and every other parameter without a route is read from the tracked
            // table; one never set reports NaN rather than raising.
            if (pyglue::contains(table, parameter)) return as_real(pyglue::get_item(table, parameter));
            return flt(kNaN);
        });
    b.def("_set_feedforward_gain", "value: float", "-> None", "Store the feed-forward gain and apply it to the twin.",
        [sp](obj self, obj value) {
            obj v = as_float(value, "value");
            // The gain is recorded first, with or without a twin, so a later read without a twin
            // getter returns it.
            pyglue::set_item(tracked(self), param(*sp, "FF_GAIN"), v);
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            if (!twin.is_none()) {
                PyObject *setter = pyglue::attr_if_present(twin, py::str("set_feedforward_gain"));
                // The twin's setter is called only when present, and its result is discarded.
                if (setter) steal(pyglue::call_one_arg(steal(setter).ptr(), v.ptr()));
            }
        });
    b.def("_get_feedforward_gain", "", "-> float", "Return the feed-forward gain.",
        [sp](obj self) -> obj {
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            if (!twin.is_none()) {
                PyObject *getter = pyglue::attr_if_present(twin, py::str("get_feedforward_gain"));
                // A twin that reports its gain wins over the recorded value.
                if (getter) return as_real(steal(pyglue::call_no_args(steal(getter).ptr())));
            }
            return pyglue::get_item(tracked(self), param(*sp, "FF_GAIN"));
        });
    b.def("_set_filter_cutoff", "speed_cutoff: Optional[float] = None, current_cutoff: Optional[float] = None",
          "-> None", "Store the filter cut-offs and apply them to the twin.",
        [sp](obj self, obj speed_cutoff, obj current_cutoff) {
            obj spd = as_optional_float(speed_cutoff, "speed_cutoff");
            obj cur = as_optional_float(current_cutoff, "current_cutoff");
            obj table = tracked(self);
            // Only the given cut-offs are recorded; None leaves the tracked entry as it was.
            if (!spd.is_none()) pyglue::set_item(table, param(*sp, "TWX_PARAM_SPEED_CUTOFF"), spd);
            if (!cur.is_none()) pyglue::set_item(table, param(*sp, "TWX_PARAM_CURRENT_CUTOFF"), cur);
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            if (!twin.is_none()) {
                PyObject *setter = pyglue::attr_if_present(twin, py::str("set_filter_cutoffs"));
                // The twin's setter gets both keywords, None standing for the one not given.
                if (setter) steal(setter)(py::arg("speed_cutoff") = spd, py::arg("current_cutoff") = cur);
            }
        });
    b.def("_get_filter_cutoff", "key: str", "-> float", "Return one filter cut-off, the twin's when it reports one.",
        [sp](obj self, obj key) -> obj {
            pyglue::exact(key, &PyUnicode_Type, "key");
            obj twin = get_attr(self, PYGLUE_NAME("actuator"));
            if (!twin.is_none()) {
                PyObject *getter = pyglue::attr_if_present(twin, py::str("get_filter_cutoffs"));
                if (getter) {
                    obj values = steal(pyglue::call_no_args(steal(getter).ptr()));
                    // The twin's value is taken with .get(key, NaN); a missing or NaN entry falls
                    // back to the recorded value.
                    obj v = as_real(get_attr(values, PYGLUE_NAME("get"))(key, flt(kNaN)));
                    if (!is_nan_obj(self, v)) return v;
                }
            }
            // Any key other than "speed_cutoff" reads the current cut-off.
            bool speed = truth(steal(PyObject_RichCompare(key.ptr(), py::str("speed_cutoff").ptr(), Py_EQ)));
            obj which = param(*sp, speed ? "TWX_PARAM_SPEED_CUTOFF" : "TWX_PARAM_CURRENT_CUTOFF");
            return as_real(pyglue::get_item(tracked(self), which));
        });
    b.def("_read_path", "path: str", "-> float", "Return the value at a dotted path below the twin wrapper.",
        [](obj self, obj path) -> obj {
            pyglue::exact(path, &PyUnicode_Type, "path");
            obj target = call_method(self, PYGLUE_NAME("_require_actuator"));
            // Each dotted part is an attribute look-up starting at the twin wrapper, e.g.
            // "pid.spd_Kp" reads twin.pid.spd_Kp; the final value must convert to float.
            for (py::handle name : steal<py::list>(PyUnicode_Split(path.ptr(), py::str(".").ptr(), -1)))
                target = get_attr(target, name.ptr());
            return as_real(target);
        });
    b.def("_write_path", "path: str, value: float", "-> None", "Assign at a dotted path below the twin wrapper.",
        [](obj self, obj path, obj value) {
            pyglue::exact(path, &PyUnicode_Type, "path");
            obj v = as_float(value, "value");
            obj target = call_method(self, PYGLUE_NAME("_require_actuator"));
            // str.split always yields at least one name, so n - 1 below is a valid index.
            py::list names = steal<py::list>(PyUnicode_Split(path.ptr(), py::str(".").ptr(), -1));
            Py_ssize_t n = PyList_GET_SIZE(names.ptr());
            // Every name but the last is walked as attributes; the last is assigned the float
            // value.
            for (Py_ssize_t i = 0; i + 1 < n; ++i) target = get_attr(target, PyList_GET_ITEM(names.ptr(), i));
            // A twin structure refuses a name that is not one of its fields.
            set_attr(target, PyList_GET_ITEM(names.ptr(), n - 1), v);
        });
    // 63-64 emission
    b.def("_should_emit_feedback", "", "-> bool", "Return whether the current step fires the feedback callback.",
        [](obj self) -> obj { return py::bool_(should_emit(self)); });
    b.def("_emit_callback",
          "callback: Optional[Callable[[Optional[int], dict], None]], address: Optional[int], payload: dict",
          "-> None", "Call the callback, when one is given, with address and payload.",
        [](obj self, obj callback, obj address, obj payload) { emit_callback(callback, address, payload); });
    // 65-67 statics
    b.static_def("_bool_to_float", "value: bool", "-> float", "Return 1.0 for a true value, else 0.0.",
        [](obj value) -> obj { return flt(truth(value) ? 1.0 : 0.0); });
    b.static_def("_safe_divisor", "value: float", "-> float", "Return 1.0 for zero, else the value.",
        [](obj value) -> obj {
            obj v = as_float(value, "value");
            // Zero, and -0.0 which compares equal, gives 1.0; every other float, NaN included, is
            // returned as given.
            return PyFloat_AS_DOUBLE(v.ptr()) == 0.0 ? flt(1.0) : v;
        });
    b.static_def("_is_nan", "value: float", "-> bool", "Return whether the value is NaN.",
        [](obj value) -> obj { return py::bool_(std::isnan(PyFloat_AS_DOUBLE(as_float(value, "value").ptr()))); });

}

void init_state(State &st, py::module_ m) {
    // The module and its dictionary are kept, and later look-ups of module globals go through that
    // dictionary.
    st.module = m;
    st.globals = m.attr("__dict__");
    st.fx.init();
    st.text_keys.init();
    st.quiet.init();
    st.trusted.init();
    struct Named {
        const char *name;
        Kind kind;
    };
    // Each ctypes scalar type, looked up on the state's ctypes module by name, is paired with the
    // kind of value it holds: the two floating types, bool, and signed and unsigned integers.
    for (Named n : {Named{"c_double", Kind::Double}, Named{"c_float", Kind::Float}, Named{"c_bool", Kind::Bool},
                    Named{"c_byte", Kind::SInt}, Named{"c_short", Kind::SInt}, Named{"c_int", Kind::SInt},
                    Named{"c_long", Kind::SInt}, Named{"c_longlong", Kind::SInt}, Named{"c_ubyte", Kind::UInt},
                    Named{"c_ushort", Kind::UInt}, Named{"c_uint", Kind::UInt}, Named{"c_ulong", Kind::UInt},
                    Named{"c_ulonglong", Kind::UInt}})
        st.simple_types.push_back(State::Simple{st.fx.module.attr(n.name), n.kind});
    st.cdata_getbuffer = ((PyTypeObject *)st.fx.module.attr("Structure").ptr())->tp_as_buffer->bf_getbuffer;
    {
        // All names are interned once here, so look-ups need no new string each time they are
        // made.
        for (size_t i = 0; i < std::size(tv::kStateNames); ++i)
            st.state_names[i] = steal(PyUnicode_InternFromString(tv::kStateNames[i]));
        // The wrapper's five attribute names come first and one name per twin structure follows,
        // in that order, which the indices into wrapper_names rely on.
        const char *wrapper[] = {"_lib", "model", "_reference_feedforward_torque", "_impedance_speed_reference",
                                 "_impedance_acceleration_reference"};
        size_t k = 0;
        for (const char *name : wrapper) st.wrapper_names[k++] = steal(PyUnicode_InternFromString(name));
        for (int s = 0; s < tv::kStructCount; ++s)
            st.wrapper_names[k++] = steal(PyUnicode_InternFromString(tv::kStructNames[s]));
    }
    // Structure, sampled-field and log-field names are interned in the order of their tables, so
    // an index into a table is the index into these arrays.
    for (int s = 0; s < tv::kStructCount; ++s) st.struct_names[s] = steal(PyUnicode_InternFromString(tv::kStructNames[s]));
    for (size_t i = 0; i < tv::kSampleFields; ++i) st.field_names[i] = steal(PyUnicode_InternFromString(tv::kSources[i].field));
    for (size_t i = 0; i < tv::kLogFields; ++i) st.log_names[i] = steal(PyUnicode_InternFromString(tv::kLogNames[i]));
}

}  // namespace

PYGLUE_MODULE(tavric_actuator_virtual, m) {
    py::options options;
    // Docstrings are given as plain text through the builder's options.
    pyglue::plain_docstrings(options);
    m.attr("__doc__") = "Virtual actuator API aligned with the real Tavric actuator surface.";

    // The standard facilities, then the four neighbours: bare module names
    // first, the package's when any of them fails to import.
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("logging") = py::module_::import("logging");
    m.attr("nan") = pyglue::module_attr("math", "nan");
    m.attr("isnan") = pyglue::module_attr("math", "isnan");
    m.attr("Path") = pyglue::module_attr("pathlib", "Path");
    m.attr("dataclass") = pyglue::module_attr("dataclasses", "dataclass");
    m.attr("field") = pyglue::module_attr("dataclasses", "field");
    // The typing names are set as module attributes, which build_class's scope then reads.
    for (const char *name : {"Any", "Callable", "Dict", "List", "Optional", "Union"})
        m.attr(name) = pyglue::module_attr("typing", name);
    // The seven objects come back in the order asked; names below must keep that order, since they
    // are paired by index.
    std::vector<py::object> imported = pyglue::from_siblings({{"_tavric_actuator_base", "TavricActuatorBase"},
                                                              {"_protocol", "TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST"},
                                                              {"_twin_runtime", "ActuatorWrapper"},
                                                              {"_twin_runtime", "get_default_dtwin_time_step_s"},
                                                              {"_twin_locator", "get_actuator_spec"},
                                                              {"_twin_locator", "list_available_dtwin_artifacts"},
                                                              {"_twin_locator", "resolve_dtwin_artifacts"}});
    const char *const names[] = {"TavricActuatorBase", "TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST", "ActuatorWrapper",
                                 "get_default_dtwin_time_step_s", "get_actuator_spec",
                                 "list_available_dtwin_artifacts", "resolve_dtwin_artifacts"};
    for (size_t i = 0; i < std::size(names); ++i) m.attr(names[i]) = imported[i];

    // The one shared State is captured by every method's lambda, so it lives as long as any of
    // them.
    auto sp = std::make_shared<State>();
    State &st = *sp;
    init_state(st, m);
    // Log calls are marked on the registration board, taken here, as the
    // other actuators do: a finaliser late at exit may log.
    st.board = twx::transport::dispatch_board();
    // The fork hook is installed once the board is taken.
    twx::transport::boards_fork_hook();
    // imported[0] is the base actuator class, used as the new class's single base.
    st.base = imported[0];
    {
        // The wrapper class's own step and `_apply_optional_inports`, read from its `__dict__` and
        // not inherited, are kept as the objects the tick's direct route requires.
        py::dict wd = imported[2].attr("__dict__");
        st.runtime_wrapper = imported[2];
        st.runtime_step = wd["step"];
        st.runtime_apply = wd["_apply_optional_inports"];
    }
    // The log class is made before the actuator class, since build_class's scope and the
    // constructor both read it from the module.
    m.attr("VirtualActuatorLog") = make_log_class(m, sp);

    // The new class uses the base's metaclass.
    py::object metaclass = borrow((PyObject *)Py_TYPE(st.base.ptr()));
    pyglue::ClassBuilder b(m, "TavricActuatorVirtual", py::make_tuple(st.base),
                           "Control a DTwin-backed virtual Tavric actuator.\n\n"
                           "Unlike the real actuator:\n"
                           "- the digital-twin library must be selected before connecting;\n"
                           "- the simulator must be stepped explicitly;\n"
                           "- the external load must be provided by software.",
                           nullptr, metaclass);
    // st.cls is set before build_class, whose methods read the class through the state.
    st.cls = b.cls();
    py::dict ann;
    ann["actuator"] = m.attr("Optional")[m.attr("Any")];
    ann["telemetry_log"] = m.attr("VirtualActuatorLog");
    b.annotations(ann);
    {
        // Each listed parameter maps to a dotted path below the twin wrapper, read by `_read_path`
        // and written by `_write_path`.
        static const char *const kPaths[][2] = {
            {"K_DAMPING", "imp.K_damp"},           {"K_STIFFNESS", "imp.K_stiff"},
            {"TORQUE_FF", "imp.T_FF"},             {"LIM_TORQUE", "lim.lim_T"},
            {"LIM_POSITION_MAX", "lim.lim_pos_max"}, {"LIM_POSITION_MIN", "lim.lim_pos_min"},
            {"LIM_SPEED_MAX", "lim.lim_spd_max"},  {"LIM_SPEED_MIN", "lim.lim_spd_min"},
            {"PROFILE_POSITION_MAX", "lim.prof_pos_max"}, {"PROFILE_POSITION_MIN", "lim.prof_pos_min"},
            {"PROFILE_SPEED_MAX", "lim.prof_spd_max"}, {"PROFILE_SPEED_MIN", "lim.prof_spd_min"},
            {"KP_SPEED", "pid.spd_Kp"},            {"KI_SPEED", "pid.spd_Ki"},
            {"KP_POSITION", "pid.pos_Kp"}};
        obj params = st.base.attr("TWX_Parameters");
        py::dict paths;
        // Keys are the base's TWX_Parameters members, values plain str.
        for (auto &p : kPaths) paths[params.attr(p[0])] = p[1];
        // Stored on the class and read through self, so a subclass or instance may supply its own
        // table.
        b.attr("_PARAMETER_PATHS", paths);
        struct Default {
            const char *name;
            double value;
        };
        py::dict defaults;
        // NaN stands for a value not yet known and is what reads return; INVERT_FLAG and
        // CAN_HIGH_SPEED start at 0.0.
        for (Default d : {Default{"FF_GAIN", kNaN}, Default{"PROFILE_SPEED_MAX_RAD_S", kNaN},
                          Default{"PROFILE_TORQUE_MAX_NM", kNaN}, Default{"TWX_PARAM_SPEED_CUTOFF", kNaN},
                          Default{"TWX_PARAM_CURRENT_CUTOFF", kNaN}, Default{"INVERT_FLAG", 0.0},
                          Default{"CAN_HIGH_SPEED", 0.0}, Default{"SERIAL_NUMBER", kNaN},
                          Default{"FIRMWARE_VERSION", kNaN}, Default{"DEVICE_MODEL", kNaN},
                          Default{"CONTROL_VERSION", kNaN}})
            defaults[params.attr(d.name)] = flt(d.value);
        // Each instance copies this table in its constructor.
        b.attr("_TRACKED_NUMERIC_DEFAULTS", defaults);
    }
    build_class(m, b, sp);

    // The class's own members, as stored, for the tick's override test.
    const char *const own[] = {"_build_feedback_snapshot", "_get_item_value", "_should_emit_feedback",
                               "_emit_callback", "_read_path", "_require_actuator", "has_errors",
                               "get_debug_flags", "_bool_to_float", "_safe_divisor", "_ensure_initialized"};
    // The list's length must equal State::kOwnCount, so the own array and its names stay in step.
    static_assert(std::size(own) == State::kOwnCount);
    py::dict cd = st.cls.attr("__dict__");
    for (int k = 0; k < State::kOwnCount; ++k) {
        // Each entry is the object in the class dictionary itself, against which `is_own` and the
        // tick compare what they find.
        st.own[k] = cd[own[k]];
        // The same names interned, for the instance-dictionary look-ups of initialized_now.
        st.own_names[k] = steal(PyUnicode_InternFromString(own[k]));
    }
    // Feedback items by member, and the twin field each plain item reads.
    for (size_t i = 0; i < std::size(tv::kItems); ++i) {
        const tv::ItemSpec &spec = tv::kItems[i];
        // A field index for items that read one twin field, -1 for items without one.
        st.item_field[i] = spec.field ? tv::field_index(spec.s, spec.field) : -1;
    }
    st.items_enum = st.cls.attr("TWX_Items");
    st.item_hashes.reset((PyTypeObject *)st.items_enum.ptr());
    // Members are matched to kItems by name, the last match winning; unmatched DEBUG_SIGNAL names
    // get -1, and members of neither kind stay out of st.items.
    for (py::handle member : st.items_enum) {
        std::string name = py::str(member.attr("name"));
        int idx = -2;
        for (size_t i = 0; i < std::size(tv::kItems); ++i)
            if (name == tv::kItems[i].name) idx = static_cast<int>(i);
        if (idx == -2 && name.rfind("DEBUG_SIGNAL", 0) == 0) idx = -1;
        Py_hash_t hash = 0;
        obj name_text;
        st.item_hashes.take(member, hash, name_text);  // a member that hashes otherwise: no known hashes
        if (idx != -2) st.items[member.ptr()] = {idx, hash, name_text};
    }
    // The class is published only after the state is complete.
    m.attr("TavricActuatorVirtual") = st.cls;
}
