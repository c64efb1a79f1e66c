// Actuator catalogue, derived limits, platform identification and the search
// for each model's twin library and bindings.
//
// Every function reaches the module's names (os, platform, re, Path, yaml,
// the models, records, constants and its sibling functions) through the
// module namespace when it runs, so users and tests can rebind any of them.
// Public functions are real Python functions whose body forwards to C++: that
// gives them the interpreter's argument binding, text annotations and
// docstrings, and lets the standard memoising wrapper sit on top.
#include "pyglue/pybind11_calls.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/twin_platform.hpp"
#include "pyglue/pyglue.hpp"

namespace py = pybind11;

namespace {

// Environment variable naming an extra assets root; env_root turns an empty value into None, so
// setting it to an empty string counts as unset.
constexpr const char *kEnvRoot = "TWX_API_VIRTUAL_ASSETS_ROOT";
// Plain bindings directory name; bindings_roots_under also uses it as the prefix for versioned
// sibling directories matched as this name plus an underscore and a suffix.
constexpr const char *kBindingsDir = "digital_twin_libs_bindings";

// ------------------------------------------------------------------ helpers

// Text made of interpreter strings and objects' text forms; built with the
// interpreter so paths that hold undecodable bytes keep them.
py::str cat(std::initializer_list<py::handle> parts) {
    // Parts that are already interpreter strings are joined unchanged, and any other object is
    // first passed through str(). For example, cat({py::str("at "), path}) yields "at " followed
    // by the path's text.
    py::list items;
    for (py::handle p : parts) items.append(PyUnicode_Check(p.ptr()) ? py::reinterpret_borrow<py::object>(p)
                                                                      : py::object(py::str(p)));
    return py::str("").attr("join")(items);
}

// format(value, "") — the text of an f-string field.
py::str formatted(py::handle v) {
    // A null format spec makes this equal to format(v, ""), so an object's own __format__ decides
    // the text. A failure is raised as the pending interpreter error.
    PyObject *r = PyObject_Format(v.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

using pyglue::truth;

bool contains(py::handle container, py::handle item) {
    // Uses the `in` protocol, so lists compare by equality and dicts test their keys; a result of
    // -1 means the check raised, and that error is rethrown.
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object div(py::handle a, py::handle b) {
    // The `/` operator. Callers use it both for numbers and to join pathlib paths, as in div(root,
    // "data").
    PyObject *r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object mul(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object to_float(py::handle v) {
    PyObject *r = PyNumber_Float(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Always returns a new list, whatever the input iterable was; comparing mixed types raises the
// interpreter's TypeError.
py::list sorted(py::handle iterable) { return pyglue::module_attr("builtins", "sorted")(iterable); }

// A catalogue section: a missing or null one reads as an empty mapping; any
// other value is used as it is and must offer get().
py::object section(py::handle parent, py::handle key) {
    // Looks the key up with mapping_get. A missing or None section becomes a new empty dict, so
    // chained calls such as section(section(x, "a"), "b") never reach a None.
    py::object v = pyglue::mapping_get(parent, key);
    if (v.is_none()) return py::dict();
    return v;
}
py::object section(py::handle parent, const char *key) { return section(parent, py::str(key)); }

// name, value = item
std::pair<py::object, py::object> unpack2(py::handle item) {
    // The item is first turned into a tuple, so any iterable of two values unpacks. The error
    // texts copy the interpreter's own unpacking messages, for example "not enough values to
    // unpack (expected 2, got 1)".
    PyObject *t = PySequence_Tuple(item.ptr());
    if (!t) throw py::error_already_set();
    py::tuple tup = py::reinterpret_steal<py::tuple>(t);
    if (tup.size() != 2) {
        if (tup.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(tup.size()) + ")");
    }
    return {tup[0], tup[1]};
}

// Text <-> UTF-8 bytes, lone surrogates (undecodable file-name bytes) kept.
std::string utf8(py::handle text) {
    // surrogatepass keeps lone surrogates as bytes, so a path holding undecodable file-name bytes
    // survives the trip to std::string and back through from_utf8.
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}
py::str from_utf8(const std::string &s) {
    PyObject *r = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass");
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// Names of the module, read when used.
struct Ns {
    // The module's own __dict__. Each lookup happens when it is used, so a name rebound after
    // import, such as a replaced Path or yaml, takes effect on the next call.
    py::dict g;
    py::object operator[](py::handle name) const {
        return py::reinterpret_borrow<py::object>(pyglue::module_global(g, name));
    }
    py::object operator[](const char *name) const { return (*this)[py::str(name)]; }
    py::object path(py::handle v) const { return (*this)["Path"](v); }
    py::object env_root() const {
        // Both a missing variable and an empty value give None, so callers test only is_none().
        py::object v = (*this)["os"].attr("environ").attr("get")(kEnvRoot);
        return truth(v) ? v : py::none();
    }
};

// A generator function `name(walk)` that yields what the iterator `walk`
// yields: callers get a real generator (send, throw, close, gi_frame), while
// the stepping stays in C++.
py::object generator_over(py::module_ &m, const char *name) {
    // The source is compiled under a file name built from the module name in angle brackets and
    // run in a scope that holds only builtins. The resulting function is a real generator function
    // that delegates each step to the C++ iterator.
    std::string src = std::string("def ") + name + "(walk):\n    yield from walk\n";
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::object code = pyglue::module_attr("builtins", "compile")(
        src, std::string("<") + py::str(m.attr("__name__")).cast<std::string>() + ">", "exec");
    pyglue::module_attr("builtins", "exec")(code, scope);
    return scope[name];
}

py::dict ann(std::initializer_list<std::pair<const char *, const char *>> items) {
    // Builds an __annotations__ dict whose values stay as plain text; the dataclass decorator
    // reads them without evaluating them.
    py::dict d;
    for (auto &kv : items) d[kv.first] = kv.second;
    return d;
}

// ------------------------------------------------------- catalogue models

struct ModelDef {
    // One catalogue model: its class name and its fields in declaration order, each paired with
    // its annotation text.
    const char *name;
    std::vector<std::pair<const char *, const char *>> fields;
};

// Shorthand annotation texts shared by the optional text and number fields in the table below.
constexpr const char *T = "str | None";
constexpr const char *N = "float | None";

const std::vector<ModelDef> &model_table() {
    // Each model that another model names in an annotation comes earlier in this table, so
    // install_models has bound it in the module before the referencing class is created.
    // ActuatorLibraryEntry comes last.
    static const std::vector<ModelDef> table = {
        {"DTwinPlatformSpec", {{"library", T}, {"py_bindings", T}}},
        {"ProductOverview",
         {{"product_name", T},
          {"description", T},
          {"manufacturer", T},
          {"actuator_type", T},
          {"full_revision_id", T},
          {"size_class", T}}},
        {"RatedOperatingPoint",
         {{"rated_voltage_V", N},
          {"rated_current_A", N},
          {"rated_torque_Nm", N},
          {"rated_speed_rpm", N},
          {"rated_efficiency_percent", N}}},
        {"PeakOperatingPoint",
         {{"peak_torque_Nm", N},
          {"current_at_peak_torque_A", N},
          {"maximum_speed_rpm", N},
          {"stall_torque_Nm", N},
          {"stall_current_A", N}}},
        {"OperatingPoints", {{"rated", "RatedOperatingPoint | None"}, {"peak", "PeakOperatingPoint | None"}}},
        {"PerformanceSpec", {{"operating_points", "OperatingPoints | None"}}},
        {"TemperatureThresholds", {{"safe_max_C", N}, {"critical_max_C", N}}},
        {"InternalTemperatureLimits",
         {{"motor", "TemperatureThresholds | None"}, {"pcb", "TemperatureThresholds | None"}}},
        {"SafetyLimits", {{"internal_temps", "InternalTemperatureLimits | None"}}},
        {"GeometrySpec", {{"gear_ratio", N}, {"outer_diam_mm", N}}},
        {"InertiaSpec", {{"rotor_inertia_kgm2", N}, {"output_inertia_total_kgm2", N}, {"source", T}}},
        {"FrictionSpec",
         {{"static_friction_Nm", N}, {"coulomb_friction_Nm", N}, {"viscous_friction_Nms_per_rad", N}}},
        {"PackagingConnectivity", {{"total_weight_framed_kg", N}}},
        {"MechanicalSpec",
         {{"geometry", "GeometrySpec | None"},
          {"inertias", "InertiaSpec | None"},
          {"friction", "FrictionSpec | None"},
          {"packaging_connectivity", "PackagingConnectivity | None"}}},
        {"ElectricalSpec", {{"rated_current_A", N}}},
        {"TechnicalSpecifications",
         {{"performance", "PerformanceSpec | None"},
          {"safety_limits", "SafetyLimits | None"},
          {"mechanical", "MechanicalSpec | None"},
          {"electrical", "ElectricalSpec | None"}}},
        {"SimulationSpec",
         {{"mujoco", "dict[str, Any] | None"}, {"dtwin_model", "dict[str, DTwinPlatformSpec] | None"}}},
        {"ControlSpec", {{"default_parameters", "dict[str, float | int | None] | None"}}},
        {"ActuatorLibraryEntry",
         {{"type", T},
          {"gear_ratio", N},
          {"rotor_inertia", N},
          {"rotor_inertia_kgm2", N},
          {"nominal_torque", N},
          {"peak_torque", N},
          {"max_velocity", N},
          {"mass", N},
          {"product_overview", "ProductOverview | None"},
          {"technical_specifications", "TechnicalSpecifications | None"},
          {"simulation", "SimulationSpec | None"},
          {"control", "ControlSpec | None"}}},
    };
    return table;
}

py::object make_class(py::module_ &m, py::handle meta, const char *name, py::tuple bases, py::dict ns) {
    // __module__ and __qualname__ are set before the class exists, so the class reports this
    // module and its bare name. The class is also bound on the module so later annotation texts
    // can name it.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::object cls = py::reinterpret_borrow<py::object>(meta)(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

// The validation library, or the three small stand-ins that check only that
// an entry is a mapping.
void install_validation(py::module_ &m, const Ns &ns) {
    // Only an ImportError of the validation library selects the fallback classes; any other
    // failure during import propagates.
    bool have_library = false;
    try {
        py::object base = pyglue::from_import("pydantic", "BaseModel");
        py::object config = pyglue::from_import("pydantic", "ConfigDict");
        py::object error = pyglue::from_import("pydantic", "ValidationError");
        m.attr("BaseModel") = base;
        m.attr("ConfigDict") = config;
        m.attr("ValidationError") = error;
        have_library = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (have_library) return;

    py::dict err_ns;
    // The fallback ValidationError subclasses ValueError, so code that catches ValueError also
    // catches it.
    make_class(m, (PyObject *)&PyType_Type, "ValidationError", py::make_tuple(py::handle(PyExc_ValueError)), err_ns);

    pyglue::Functions fns(m, py::dict(), pyglue::Annotations::Text);
    // The fallback ConfigDict returns its keyword arguments as a plain dict, for example {"extra":
    // "allow"}.
    fns.def("ConfigDict", "**kwargs", nullptr, nullptr, [](py::object kwargs) { return kwargs; });

    py::dict base_ns;
    base_ns["model_config"] = py::dict();
    // The fallback check returns a dict input unchanged and does not build an instance; any other
    // value raises the module's current ValidationError with a message such as
    // "ActuatorLibraryEntry expects a mapping".
    py::object fn = fns.make("model_validate", "cls, value", nullptr, nullptr, [ns](py::object cls, py::object value) {
        if (PyDict_Check(value.ptr())) return value;
        pyglue::raise(ns["ValidationError"].ptr(), cat({py::str(cls.attr("__name__")), py::str(" expects a mapping")}));
    });
    fn.attr("__qualname__") = "BaseModel.model_validate";
    // Wrapping the function as a classmethod makes cls the model class it is called on, which
    // gives the message its class name.
    PyObject *validate = PyClassMethod_New(fn.ptr());
    if (!validate) throw py::error_already_set();
    base_ns["model_validate"] = py::reinterpret_steal<py::object>(validate);
    make_class(m, (PyObject *)&PyType_Type, "BaseModel", py::make_tuple(py::handle((PyObject *)&PyBaseObject_Type)),
               base_ns);
}

void install_models(py::module_ &m, const Ns &ns) {
    // The metaclass is taken from BaseModel, so with the validation library the models are built
    // by its metaclass, and with the fallback they are built by plain type.
    py::object base = ns["BaseModel"];
    py::object meta = py::type::of(base);
    py::dict root_ns;
    py::dict kw;
    kw["extra"] = "allow";
    // extra="allow" on the shared root keeps unknown catalogue keys instead of rejecting them, and
    // every model below inherits that setting.
    root_ns["model_config"] = ns["ConfigDict"](**kw);
    py::object root = make_class(m, meta, "ActuatorBaseModel", py::make_tuple(base), root_ns);
    for (const ModelDef &def : model_table()) {
        py::dict body;
        py::dict annotations;
        for (auto &f : def.fields) annotations[f.first] = f.second;
        body["__annotations__"] = annotations;
        // A None default for every field makes each one optional, so an empty mapping passes
        // validation.
        for (auto &f : def.fields) body[f.first] = py::none();
        // The validation library resolves the annotation texts in this
        // module's namespace, where every model named has been put already.
        make_class(m, meta, def.name, py::make_tuple(root), body);
    }
}

void install_records(py::module_ &m, const Ns &ns) {
    // dataclass is read from the module namespace, so it must have been bound there before this
    // runs, as the module set-up does.
    py::object dataclass = ns["dataclass"];
    py::object object_base = py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type);

    py::dict paths_ns;
    paths_ns["__doc__"] = "Digital-twin library and bindings paths.";
    paths_ns["__annotations__"] = ann({{"library", "Path | None"}, {"py_bindings", "Path | None"}});
    m.attr("DTwinPaths") =
        dataclass(make_class(m, (PyObject *)&PyType_Type, "DTwinPaths", py::make_tuple(object_base), paths_ns));

    py::dict spec_ns;
    spec_ns["__doc__"] = "Specification for an actuator type loaded from the actuator library.";
    spec_ns["__annotations__"] = ann({{"name", "str"},
                                      {"dtwin_paths", "DTwinPaths | None"},
                                      {"mujoco_config", "dict[str, Any] | None"},
                                      {"raw_spec", "dict[str, Any] | None"}});
    // name has no default, so it is a required argument and stays first; the other three default
    // to None.
    spec_ns["dtwin_paths"] = py::none();
    spec_ns["mujoco_config"] = py::none();
    spec_ns["raw_spec"] = py::none();
    m.attr("ActuatorSpec") =
        dataclass(make_class(m, (PyObject *)&PyType_Type, "ActuatorSpec", py::make_tuple(object_base), spec_ns));
}

// -------------------------------------------------- loading and validation

py::object format_validation_error(const Ns &, py::object exc, py::object source_arg) {
    // source must be an exact str. An exception without an errors() method falls back to its own
    // text, or to "Invalid <source>" when that text is empty.
    py::str source = pyglue::exact(source_arg, &PyUnicode_Type, "source");
    py::str fallback = cat({py::str("Invalid "), source});
    if (!pyglue::has_attr(exc, "errors")) {
        py::str text(exc);
        return truth(text) ? py::object(text) : py::object(fallback);
    }
    py::list parts;
    for (py::handle record : exc.attr("errors")()) {
        py::list loc_texts;
        // Each record's location parts are joined with dots. For example,
        // ("technical_specifications", "mechanical") becomes "technical_specifications.mechanical:
        // <msg>"; a record with no location contributes only its message.
        for (py::handle p : record.attr("get")("loc", py::tuple())) loc_texts.append(py::str(p));
        py::str loc = py::str(".").attr("join")(loc_texts);
        py::object msg = record.attr("get")("msg", "invalid value");
        if (truth(loc))
            parts.append(cat({loc, py::str(": "), formatted(msg)}));
        else
            parts.append(msg);
    }
    size_t n = parts.size();
    // An errors() list that yields nothing gives the fallback text, never an empty string.
    if (n == 0) return fallback;
    py::str sep("; ");
    // At most five messages are kept. For example, seven messages give the first five joined by ";
    // " and then "; ... (+2 more)".
    if (n > 5) {
        py::object head = sep.attr("join")(parts[py::slice(0, 5, 1)]);
        return cat({head, py::str("; ... (+" + std::to_string(n - 5) + " more)")});
    }
    return sep.attr("join")(parts);
}

py::object validate_data(const Ns &ns, py::object data_arg, py::object source_arg) {
    // data must be an exact dict. Entries come from its "actuators" value when that key exists,
    // and from the whole mapping otherwise; the first layout requires that value to be a dict.
    py::dict data = pyglue::exact_dict(data_arg, "data");
    py::str source = pyglue::exact(source_arg, &PyUnicode_Type, "source");
    py::object entries = data.contains("actuators") ? py::object(data["actuators"]) : py::object(data);
    if (!PyDict_Check(entries.ptr()))
        pyglue::raise(PyExc_ValueError, cat({py::str("Invalid "), source, py::str(": 'actuators' must be a mapping of name -> spec")}));
    for (py::handle item : entries.attr("items")()) {
        auto [name, entry] = unpack2(item);
        // Names are shown with format(), so a non-string key from YAML, such as 42, still yields
        // readable text.
        py::str name_text = formatted(name);
        if (!PyDict_Check(entry.ptr()))
            pyglue::raise(PyExc_ValueError, cat({py::str("Invalid "), source, py::str(": actuator '"), name_text,
                                         py::str("' must map to a YAML object")}));
        try {
            // The validated model is discarded. Only the check matters, and validate_data returns
            // the original dict unchanged.
            ns["ActuatorLibraryEntry"].attr("model_validate")(entry);
        } catch (py::error_already_set &e) {
            // The exception class is looked up at call time, so a rebound ValidationError is the
            // one that gets caught; other errors pass through untouched.
            if (!e.matches(ns["ValidationError"])) throw;
            py::object caught = e.value();
            py::object summary =
                ns["_format_validation_error"](caught, cat({source, py::str(":"), name_text}));
            py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                cat({py::str("Invalid actuator '"), name_text, py::str("' in "), source, py::str(": "), summary}));
            // Setting both cause and context reproduces `raise ... from caught`. Both calls steal
            // a reference, hence inc_ref on each.
            PyException_SetCause(err.ptr(), caught.inc_ref().ptr());
            PyException_SetContext(err.ptr(), caught.inc_ref().ptr());
            // The new ValueError becomes the pending error, and error_already_set then captures it
            // so the throw carries it to the interpreter.
            PyErr_SetObject(PyExc_ValueError, err.ptr());
            throw py::error_already_set();
        }
    }
    return std::move(data);
}

py::object load_data(const Ns &ns, py::object path_arg) {
    // The path argument may be a str or a Path, and the missing-file check comes before the YAML
    // check.
    py::object path = ns.path(path_arg);
    if (!truth(path.attr("exists")()))
        pyglue::raise(PyExc_FileNotFoundError, cat({py::str("Actuator library not found: "), path}));
    py::object yaml = ns["yaml"];
    // yaml is None when PyYAML failed to import at module set-up.
    if (yaml.is_none()) pyglue::raise(PyExc_ImportError, py::str("PyYAML is required to load actuator library files."));
    py::object value;
    {
        py::object stream = path.attr("open")("r", py::arg("encoding") = "utf-8");
        // The stream is closed on both the error path and the success path, so a parse error does
        // not leave the file open.
        try {
            value = yaml.attr("safe_load")(stream);
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
    }
    // An empty file loads as None and becomes {}, and so does any other falsy document such as 0
    // or an empty list. A non-empty list or scalar is rejected.
    if (!truth(value)) value = py::dict();
    if (!PyDict_Check(value.ptr()))
        pyglue::raise(PyExc_ValueError, cat({py::str("Invalid actuator library at "), path,
                                     py::str(": top-level YAML must be a mapping")}));
    // Validation goes through the namespace with the path's text as source, so error messages name
    // the file.
    return ns["validate_actuator_library_data"](value, py::arg("source") = py::str(path));
}

// The walk is lazy like a generator: which layout the data has is decided
// when the first entry is asked for, not when the walk is created.
py::object make_entry_walk_class(py::module_ &m) {
    // Instances keep their state in __dict__ under data, it, flat and done, all set by
    // iter_actuator_library_entries before the first step.
    pyglue::ClassBuilder b(m, "_CatalogueEntryWalk", py::make_tuple(py::handle((PyObject *)&PyBaseObject_Type)));
    b.method("__iter__", [](py::object self) -> py::object { return self; });
    b.method("__next__", [](py::object self) -> py::object {
        py::dict state = self.attr("__dict__");
        if (truth(state["done"])) throw py::stop_iteration();
        if (state["it"].is_none()) {
            py::dict data = state["data"];
            py::object nested = data.attr("get")("actuators");
            // Only an "actuators" value that is a dict selects the nested layout. Otherwise the
            // top-level items are walked, and flat mode filters them.
            bool is_nested = PyDict_Check(nested.ptr());
            state["flat"] = py::bool_(!is_nested);
            state["it"] = py::iter(is_nested ? nested.attr("items")() : data.attr("items")());
        }
        bool flat = truth(state["flat"]);
        py::object it = state["it"];
        while (true) {
            PyObject *item = PyIter_Next(it.ptr());
            // A null result means either exhaustion or a raised error. PyErr_Occurred tells the
            // two apart before the state is cleared.
            if (!item) {
                // Finished for good, also after an error, as a generator is.
                std::optional<py::error_already_set> error;
                if (PyErr_Occurred()) error.emplace();
                state["done"] = py::bool_(true);
                state["data"] = py::none();
                state["it"] = py::none();
                if (error) throw *error;
                throw py::stop_iteration();
            }
            py::object pair = py::reinterpret_steal<py::object>(item);
            // Nested items are passed on as they are. Flat mode skips entries whose value is not a
            // dict and turns the name into str. For example, {"version": 2, "A": {...}} yields
            // only ("A", {...}).
            if (!flat) return pair;
            auto [name, value] = unpack2(pair);
            if (PyDict_Check(value.ptr())) return py::make_tuple(py::str(name), value);
        }
    });
    return b.cls();
}

// --------------------------------------------------- catalogue and lookup

py::object load_library(const Ns &ns, py::object library_path) {
    // Without a path the cached default from _get_library_path is used, which may raise
    // FileNotFoundError while searching for a project root.
    if (library_path.is_none()) library_path = ns["_get_library_path"]();
    py::object path = ns.path(library_path);
    if (!truth(path.attr("exists")()))
        pyglue::raise(PyExc_FileNotFoundError, cat({py::str("Actuator library not found: "), path}));
    py::object data = ns["load_actuator_library_data"](path);
    py::dict result;
    py::object key = ns["_get_platform_key"]();
    // Artifact paths in the catalogue are relative to three levels above the resolved file. For
    // example, root/data/assets/actuators/actuators_library.yaml gives root.
    py::object base = path.attr("resolve")().attr("parent").attr("parent").attr("parent");
    for (py::handle item : ns["iter_actuator_library_entries"](data)) {
        auto [name, entry] = unpack2(item);
        py::object simulation = section(entry, "simulation");
        py::object models = section(simulation, "dtwin_model");
        // The entry for this platform's key comes from simulation.dtwin_model; a missing or None
        // entry reads as {}, so both paths become None.
        py::object platform_entry = models.attr("get")(key);
        if (platform_entry.is_none()) platform_entry = py::dict();
        py::object library = platform_entry.attr("get")("library");
        py::object bindings = platform_entry.attr("get")("py_bindings");
        py::object paths = py::none();
        // DTwinPaths is made only when at least one path is non-empty. A relative path is joined
        // under base; an absolute one replaces base under pathlib's `/` rule.
        if (truth(library) || truth(bindings)) {
            paths = ns["DTwinPaths"](py::arg("library") = truth(library) ? div(base, library) : py::none(),
                                     py::arg("py_bindings") = truth(bindings) ? div(base, bindings) : py::none());
        }
        py::object mujoco = simulation.attr("get")("mujoco");
        // Keys keep the names as the walk produced them, and raw_spec is the unmodified catalogue
        // entry.
        result[name] = ns["ActuatorSpec"](py::arg("name") = name, py::arg("dtwin_paths") = paths,
                                          py::arg("mujoco_config") = mujoco, py::arg("raw_spec") = entry);
    }
    return std::move(result);
}

py::object get_spec(const Ns &ns, py::object name_arg, py::object library_path) {
    py::str name = pyglue::exact(name_arg, &PyUnicode_Type, "name");
    // Loading goes through the namespace, so the lru_cache-wrapped version is used and repeated
    // lookups reuse one parsed catalogue per path argument.
    py::object library = ns[PYGLUE_STR("load_actuator_library")](library_path);
    if (!contains(library, name)) {
        // The KeyError lists every catalogue name in sorted order, for example "Actuator 'X' not
        // found. Available: A, B".
        py::object names = py::str(", ").attr("join")(sorted(library));
        pyglue::raise(PyExc_KeyError, cat({py::str("Actuator '"), name, py::str("' not found. Available: "), names}));
    }
    return library[name];
}

py::object list_actuators(const Ns &ns, py::object library_path) {
    // Without a path, names come from the artifact files instead of the catalogue. Only
    // FileNotFoundError, such as a missing bindings root, falls back to the catalogue, which then
    // uses the default library path.
    if (library_path.is_none()) {
        try {
            py::object found = ns["list_available_dtwin_artifacts"]();
            // The artifact listing may be rebound, so its result must be None or an exact list;
            // None is returned as it is.
            if (!found.is_none() && !PyList_CheckExact(found.ptr()))
                pyglue::raise_expected("list", found);
            return found;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
    }
    py::object library = ns["load_actuator_library"](library_path);
    // The catalogue's names come back in the dict's insertion order, which is the order of the
    // file.
    return py::list(library.attr("keys")());
}

// ------------------------------------------------------------ limits

// The result is always a float; a rebound factor may make the product
// another number, which is converted like float() would.
py::object as_float_result(py::object v) {
    // An exact float is returned unchanged; ints and other numbers go through float(); anything
    // else raises a type error naming float.
    if (PyFloat_CheckExact(v.ptr())) return v;
    if (PyLong_Check(v.ptr()) || pyglue::is_number(v)) return to_float(v);
    pyglue::raise_expected("float", v);
}

struct Ratings {
    py::object rated, peak;
};

Ratings operating_points(py::handle raw_spec_arg) {
    // raw_spec must be an exact dict. A falsy rated or peak section, such as None or {}, becomes
    // an empty dict, so the lookups below simply miss.
    py::dict raw_spec = pyglue::exact_dict(raw_spec_arg, "raw_spec");
    py::object technical = section(raw_spec, PYGLUE_STR("technical_specifications"));
    py::object points = section(section(technical, PYGLUE_STR("performance")), PYGLUE_STR("operating_points"));
    py::object rated = pyglue::mapping_get(points, PYGLUE_STR("rated"));
    if (!truth(rated)) rated = py::dict();
    py::object peak = pyglue::mapping_get(points, PYGLUE_STR("peak"));
    if (!truth(peak)) peak = py::dict();
    return {rated, peak};
}

py::object torque_limit(const Ns &ns, py::handle raw_spec) {
    // First match wins: stall torque as it is, then peak torque times SAFETY_FACTOR_PEAK_TO_STALL,
    // then rated torque times SAFETY_FACTOR_RATED_TO_STALL. For example, peak_torque_Nm 10 with no
    // stall value gives 10.0 * 1.4 = 14.0.
    Ratings r = operating_points(raw_spec);
    py::object v = pyglue::mapping_get(r.peak, PYGLUE_STR("stall_torque_Nm"));
    // A stall value of 0 is still used, because only None moves on to the next source.
    if (!v.is_none()) return to_float(v);
    v = pyglue::mapping_get(r.peak, PYGLUE_STR("peak_torque_Nm"));
    if (!v.is_none()) return as_float_result(mul(to_float(v), ns[PYGLUE_STR("SAFETY_FACTOR_PEAK_TO_STALL")]));
    v = pyglue::mapping_get(r.rated, PYGLUE_STR("rated_torque_Nm"));
    if (!v.is_none()) return as_float_result(mul(to_float(v), ns[PYGLUE_STR("SAFETY_FACTOR_RATED_TO_STALL")]));
    return py::none();
}

py::object speed_limit(const Ns &ns, py::handle raw_spec) {
    // The peak maximum speed is converted directly. Otherwise the rated speed is scaled first, for
    // example 1000 rpm * 1.2 = 1200.0, and then multiplied by _RPM_TO_RAD_S. With neither value
    // the result is None.
    Ratings r = operating_points(raw_spec);
    py::object v = pyglue::mapping_get(r.peak, PYGLUE_STR("maximum_speed_rpm"));
    if (!v.is_none()) return as_float_result(mul(to_float(v), ns[PYGLUE_STR("_RPM_TO_RAD_S")]));
    v = pyglue::mapping_get(r.rated, PYGLUE_STR("rated_speed_rpm"));
    if (!v.is_none())
        return as_float_result(
            mul(mul(to_float(v), ns[PYGLUE_STR("SAFETY_FACTOR_RATED_TO_MAX_SPEED")]), ns[PYGLUE_STR("_RPM_TO_RAD_S")]));
    return py::none();
}

// ---------------------------------------------------------------- platform

py::object cpu_vendor(const Ns &ns) {
    // Only systems with /proc/cpuinfo can report a vendor. Unreadable bytes are dropped, and any
    // vendor other than the two recognised ones gives None.
    py::object cpuinfo = ns.path(py::str("/proc/cpuinfo"));
    if (!truth(cpuinfo.attr("exists")())) return py::none();
    py::object text = cpuinfo.attr("read_text")(py::arg("errors") = "ignore");
    switch (twin::vendor_from_cpuinfo(utf8(text))) {
        case twin::Vendor::Amd: return py::str("AMD");
        case twin::Vendor::Intel: return py::str("Intel");
        default: return py::none();
    }
}

py::object platform_key(const Ns &ns) {
    py::object platform = ns["platform"];
    py::object system_obj = platform.attr("system")().attr("lower")();
    // A non-str answer from platform.system() is treated as an empty system name.
    std::string system = PyUnicode_Check(system_obj.ptr()) ? utf8(system_obj) : std::string();
    twin::KeyDetail which = twin::key_detail(system);
    // key_detail decides whether the key needs the processor or the machine string. When it needs
    // neither, the key comes from the system name alone.
    if (which == twin::KeyDetail::None) return py::str(twin::platform_key(system, nullptr));
    // The detail queries may fail on odd systems; the key then falls back to
    // the system's most common build.
    std::optional<std::string> detail;
    try {
        py::object answer =
            platform.attr(which == twin::KeyDetail::Processor ? "processor" : "machine")().attr("lower")();
        if (PyUnicode_Check(answer.ptr())) detail = utf8(answer);
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are swallowed, so KeyboardInterrupt and SystemExit still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::str(twin::platform_key(system, detail ? &*detail : nullptr));
}

py::object artifact_targets(const Ns &ns) {
    py::object platform = ns["platform"];
    py::object system = platform.attr("system")();
    py::object machine = platform.attr("machine")().attr("lower")();
    // The vendor comes through the namespace, so tests can rebind _cpu_vendor. Any answer other
    // than the exact strings "AMD" or "Intel" counts as no vendor.
    py::object vendor = ns["_cpu_vendor"]();
    twin::Vendor v = twin::Vendor::None;
    if (py::str("AMD").equal(vendor)) v = twin::Vendor::Amd;
    if (py::str("Intel").equal(vendor)) v = twin::Vendor::Intel;
    // A platform that twin::artifact_targets does not map, or non-str answers from platform, falls
    // through to the RuntimeError below.
    if (PyUnicode_Check(system.ptr()) && PyUnicode_Check(machine.ptr())) {
        auto targets = twin::artifact_targets(utf8(system), utf8(machine), v);
        if (targets) {
            py::list out;
            for (auto &t : *targets) out.append(py::str(t));
            return std::move(out);
        }
    }
    pyglue::raise(PyExc_RuntimeError,
          cat({py::str("Unsupported platform: "), formatted(system), py::str(" / "), formatted(machine)}));
}

// ------------------------------------------------------------ artifacts

void append_unique(py::list &out, py::handle p) {
    // Membership uses equality, so two resolved paths that compare equal are kept only once, and
    // the first one seen keeps its position.
    if (!contains(out, p)) out.append(p);
}

bool is_dir(py::handle p) { return truth(p.attr("is_dir")()); }

// First match only: a directory with thousands of entries is not listed whole.
bool glob_any(py::handle dir, const char *pattern) {
    // Stops at the first match. An error raised while iterating is rethrown rather than being read
    // as no match.
    py::object it = py::iter(dir.attr("glob")(pattern));
    PyObject *item = PyIter_Next(it.ptr());
    if (item) {
        Py_DECREF(item);
        return true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

py::object candidate_project_roots(const Ns &ns) {
    py::list raw;
    py::object env = ns.env_root();
    // Order is the environment root, then the directory two levels above this file (parents[1]),
    // then its parent. Each is resolved before duplicates are removed.
    if (!env.is_none()) raw.append(ns.path(env));
    py::object here = ns.path(ns["__file__"]).attr("resolve")();
    py::object package_parent = here.attr("parents")[py::int_(1)];
    raw.append(package_parent);
    raw.append(package_parent.attr("parent"));
    py::list out;
    for (py::handle p : raw) append_unique(out, p.attr("resolve")());
    return std::move(out);
}

py::object bindings_roots_under(py::object base) {
    py::list out;
    // The plain bindings directory is always listed, even if it is missing. The sorted versioned
    // siblings are added only when base is a directory, and each must itself be a directory.
    out.append(div(base, py::str(kBindingsDir)));
    if (is_dir(base)) {
        for (py::handle p : sorted(base.attr("glob")(std::string(kBindingsDir) + "_*")))
            if (is_dir(p)) out.append(p);
    }
    return std::move(out);
}

py::object candidate_bindings_roots(const Ns &ns, py::object search_root) {
    py::list roots;
    // Search order is the explicit root, the environment root, then the project roots. Each root
    // is followed by its bindings directories, looked for under itself, assets/actuators,
    // data/assets/actuators and actuators.
    if (!search_root.is_none()) roots.append(ns.path(search_root));
    py::object env = ns.env_root();
    if (!env.is_none()) roots.append(ns.path(env));
    for (py::handle p : ns["_candidate_project_roots"]()) roots.append(p);
    py::object under = ns["_bindings_roots_under"];
    py::list expanded;
    for (py::handle r : roots) {
        expanded.append(r);
        py::list bases;
        bases.append(r);
        bases.append(div(div(r, py::str("assets")), py::str("actuators")));
        bases.append(div(div(div(r, py::str("data")), py::str("assets")), py::str("actuators")));
        bases.append(div(r, py::str("actuators")));
        // The expansion goes through the namespace, so rebinding _bindings_roots_under changes
        // every level searched.
        for (py::handle base : bases)
            for (py::handle p : under(base)) expanded.append(p);
    }
    py::list out;
    for (py::handle p : expanded) append_unique(out, p.attr("resolve")());
    return std::move(out);
}

py::str joined_texts(py::handle paths) {
    py::list texts;
    for (py::handle p : paths) texts.append(py::str(p));
    return py::str(", ").attr("join")(texts);
}

py::object get_project_root(const Ns &ns) {
    for (py::handle c : ns["_candidate_project_roots"]()) {
        // The first candidate that has a data/assets directory wins. On failure the message lists
        // the candidates again through a fresh call.
        if (is_dir(div(div(c, py::str("data")), py::str("assets")))) return py::reinterpret_borrow<py::object>(c);
    }
    pyglue::raise(PyExc_FileNotFoundError,
          cat({py::str("Could not find a project root with data/assets. Set TWX_API_VIRTUAL_ASSETS_ROOT or pass "
                       "library_path explicitly. Searched: "),
               joined_texts(ns["_candidate_project_roots"]())}));
}

py::object find_bindings_root(const Ns &ns, py::object search_root) {
    for (py::handle d : ns["_candidate_bindings_roots"](search_root)) {
        // A directory qualifies only if it holds at least one bindings_*.py file and at least one
        // lib* entry.
        if (is_dir(d) && glob_any(d, "bindings_*.py") && glob_any(d, "lib*")) return py::reinterpret_borrow<py::object>(d);
    }
    pyglue::raise(PyExc_FileNotFoundError,
          cat({py::str("Could not find DTwin bindings. Set TWX_API_VIRTUAL_ASSETS_ROOT, pass a bindings root, or keep "
                       "artifacts under assets/actuators/digital_twin_libs_bindings_<version>. Searched: "),
               joined_texts(ns["_candidate_bindings_roots"](search_root))}));
}

py::object resolve_artifacts(const Ns &ns, py::object model_arg, py::object bindings_root) {
    py::str model = pyglue::exact(model_arg, &PyUnicode_Type, "model_name");
    // The name goes into file names and patterns: it may name files in the
    // bindings root only, and its wildcard characters match only themselves.
    std::string model_text = utf8(model);
    // The name must be a single file-name component, so separators and similar names are rejected
    // before any path is built.
    if (!twin::is_plain_component(model_text))
        pyglue::raise(PyExc_ValueError, cat({py::str("Invalid model name "), py::repr(model),
                                     py::str(": expected a single file-name component")}));
    // The escaped form goes only into glob patterns; the bindings file name uses the exact text,
    // since it is joined rather than matched.
    std::string pattern_model = twin::escape_wildcards(model_text);

    py::object root = ns["find_dtwin_bindings_root"](bindings_root);
    py::list tried;
    // Targets are tried in platform order. The first target with both its bindings file and at
    // least one matching library wins, and the first library in sorted order is the one chosen.
    for (py::handle target_obj : ns["platform_artifact_targets"]()) {
        std::string target = utf8(py::str(target_obj));
        py::object bindings = div(root, from_utf8("bindings_" + model_text + "_" + target + ".py"));
        py::list libraries = sorted(root.attr("glob")(from_utf8("lib" + pattern_model + "_" + target + ".*")));
        tried.append(from_utf8(model_text + "_" + target));
        if (truth(bindings.attr("exists")()) && libraries.size() > 0)
            return ns["DTwinPaths"](py::arg("library") = libraries[0], py::arg("py_bindings") = bindings);
    }
    py::list available;
    // For the error text, lists every bindings file for this model under any target, sorted by
    // name.
    for (py::handle p : root.attr("glob")(from_utf8("bindings_" + pattern_model + "_*.py"))) available.append(p.attr("name"));
    pyglue::raise(PyExc_FileNotFoundError,
          cat({py::str("No DTwin artifacts found for "), py::repr(model),
               py::str(" on this platform. Tried targets: "), py::str(tried),
               py::str(". Available bindings for this model: "), py::str(sorted(available))}));
}

py::object list_artifacts(const Ns &ns, py::object bindings_root) {
    py::object root = ns["find_dtwin_bindings_root"](bindings_root);
    // The lazy group stops the model name at the first underscore that is followed by a vendor
    // tag. For example, libYL50_5_Intel_x8664Linux64.so gives YL50_5. The set removes names
    // repeated across targets.
    py::object regex = ns["re"].attr("compile")("^lib([A-Z0-9_]+?)_(AMD|Intel|Apple|ARMCompatible)_.*\\.(so|dylib|dll)$");
    py::set names;
    for (py::handle entry : root.attr("iterdir")()) {
        py::object match = regex.attr("match")(entry.attr("name"));
        if (!match.is_none()) names.add(match.attr("group")(1));
    }
    return sorted(names);
}

}  // namespace

PYGLUE_MODULE(_twin_locator, m) {
    py::options options;
    pyglue::plain_docstrings(options);
    // Ns borrows the module dict, so every lookup later in this set-up and at call time sees the
    // module's current bindings.
    Ns ns{py::reinterpret_borrow<py::dict>(m.attr("__dict__"))};

    // Standard modules and helpers are bound as module attributes, so the functions reach them
    // through the namespace and tests can replace them.
    m.attr("os") = py::module_::import("os");
    m.attr("platform") = py::module_::import("platform");
    m.attr("re") = py::module_::import("re");
    m.attr("dataclass") = pyglue::module_attr("dataclasses", "dataclass");
    m.attr("lru_cache") = pyglue::module_attr("functools", "lru_cache");
    m.attr("Path") = pyglue::module_attr("pathlib", "Path");
    m.attr("Any") = pyglue::module_attr("typing", "Any");

    // Validation classes must exist before install_models, which reads BaseModel and ConfigDict,
    // and before any validation call. A missing PyYAML leaves yaml as None, and load_data reports
    // that when it runs.
    install_validation(m, ns);
    try {
        m.attr("yaml") = py::module_::import("yaml");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("yaml") = py::none();
    }
    install_records(m, ns);
    install_models(m, ns);

    // Functions: bodies in C++, signatures as the interpreter binds them,
    // annotations kept as their text.
    pyglue::Functions fns(m, py::dict(), pyglue::Annotations::Text);
    // Rebinds the function under its own name wrapped in lru_cache. Arguments are cache keys, so
    // "a" and Path("a") are cached separately, and each hit returns the same object rather than a
    // new one.
    auto cached = [&](int maxsize, py::object fn) {
        m.attr(fn.attr("__name__")) = ns["lru_cache"](py::arg("maxsize") = maxsize)(fn);
    };

    fns.def("load_actuator_library_data", "path: str | Path", "-> dict[str, Any]",
            "Load and validate an actuator library YAML file.",
            [ns](py::object path) { return load_data(ns, path); });
    fns.def("validate_actuator_library_data", "data: dict[str, Any], source: str = 'actuators_library.yaml'",
            "-> dict[str, Any]", "Validate the known actuator-library structure while staying POC-compatible.",
            [ns](py::object data, py::object source) { return validate_data(ns, data, source); });
    py::object walk_cls = make_entry_walk_class(m);
    py::object as_generator = generator_over(m, "iter_actuator_library_entries");
    // The argument is checked by the call itself; only the walk is deferred.
    fns.def("iter_actuator_library_entries", "data: dict[str, Any]", nullptr,
            "Yield ``(name, spec)`` pairs from validated actuator-library data.",
            [walk_cls, as_generator](py::object data_arg) {
                // The data type is checked at call time; a wrong type raises before any generator
                // exists.
                py::dict data = pyglue::exact_dict(data_arg, "data");
                py::object walk = walk_cls();
                py::dict state = walk.attr("__dict__");
                state["data"] = data;
                state["it"] = py::none();
                state["flat"] = py::bool_(false);
                state["done"] = py::bool_(false);
                return as_generator(walk);
            });
    fns.def("_format_validation_error", "exc: ValidationError, source: str", "-> str", nullptr,
            [ns](py::object exc, py::object source) { return format_validation_error(ns, exc, source); });

    // maxsize 1 with no arguments means the project root is searched once per process, until
    // cache_clear is called on the wrapped function.
    cached(1, fns.make("_get_library_path", "", "-> Path", "Get the default path to ``actuators_library.yaml``.",
                       [ns]() {
                           py::object p = ns["_get_project_root"]();
                           for (const char *part : {"data", "assets", "actuators", "actuators_library.yaml"})
                               p = div(p, py::str(part));
                           return p;
                       }));
    // Up to eight distinct library_path arguments are cached; None is a key of its own.
    cached(8, fns.make("load_actuator_library", "library_path: str | Path | None = None", "-> dict[str, ActuatorSpec]",
                       "Load the actuator library from YAML.\n\n"
                       "    Args:\n"
                       "        library_path: Optional path to the actuator library YAML file.\n\n"
                       "    Returns:\n"
                       "        Mapping from actuator names to ``ActuatorSpec`` records.\n"
                       "    ",
                       [ns](py::object library_path) { return load_library(ns, library_path); }));
    fns.def("get_actuator_spec", "name: str, library_path: str | Path | None = None", "-> ActuatorSpec",
            "Get the specification for one actuator model.",
            [ns](py::object name, py::object library_path) { return get_spec(ns, name, library_path); });
    fns.def("list_available_actuators", "library_path: str | Path | None = None", "-> list[str]",
            "List all actuator model names available in the catalog.",
            [ns](py::object library_path) { return list_actuators(ns, library_path); });

    fns.def("resolve_torque_limit", "raw_spec: dict", "-> float | None",
            "Resolve a torque limit from the actuator specification.",
            [ns](py::object raw_spec) { return torque_limit(ns, raw_spec); });
    fns.def("resolve_speed_limit", "raw_spec: dict", "-> float | None",
            "Resolve a speed limit from the actuator specification.",
            [ns](py::object raw_spec) { return speed_limit(ns, raw_spec); });

    fns.def("_cpu_vendor", "", "-> str | None", nullptr, [ns]() { return cpu_vendor(ns); });
    fns.def("_get_platform_key", "", "-> str", "Get the platform key used in the actuator-library dtwin lookup.",
            [ns]() { return platform_key(ns); });
    fns.def("platform_artifact_targets", "", "-> list[str]",
            "Return DTwin artifact suffixes ordered for the current platform.\n\n"
            "    Generated digital-twin files use names such as\n"
            "    ``bindings_YL50_5_Intel_x8664Linux64.py`` and ``libYL50_5_Intel_x8664Linux64.so``.\n"
            "    ",
            [ns]() { return artifact_targets(ns); });

    fns.def("_candidate_project_roots", "", "-> list[Path]", nullptr, [ns]() { return candidate_project_roots(ns); });
    fns.def("_bindings_roots_under", "base: Path", "-> list[Path]", nullptr,
            [](py::object base) { return bindings_roots_under(base); });
    fns.def("_candidate_bindings_roots", "search_root: str | Path | None = None", "-> list[Path]", nullptr,
            [ns](py::object search_root) { return candidate_bindings_roots(ns, search_root); });
    fns.def("_get_project_root", "", "-> Path",
            "Find a project root containing data/assets.\n\n"
            "    The package does not currently bundle digital-twin assets. Callers can point the loader at an\n"
            "    external checkout with the ``TWX_API_VIRTUAL_ASSETS_ROOT`` environment variable.\n"
            "    ",
            [ns]() { return get_project_root(ns); });
    fns.def("find_dtwin_bindings_root", "search_root: str | Path | None = None", "-> Path",
            "Find a directory containing generated DTwin bindings and libraries.",
            [ns](py::object search_root) { return find_bindings_root(ns, search_root); });
    fns.def("resolve_dtwin_artifacts", "model_name: str, bindings_root: str | Path | None = None", "-> DTwinPaths",
            "Resolve the shared library and Python bindings for one DTwin model.",
            [ns](py::object model_name, py::object bindings_root) { return resolve_artifacts(ns, model_name, bindings_root); });
    fns.def("list_available_dtwin_artifacts", "bindings_root: str | Path | None = None", "-> list[str]",
            "List DTwin model names discoverable from generated artifact filenames.",
            [ns](py::object bindings_root) { return list_artifacts(ns, bindings_root); });

    // The factors and the conversion constant are bound last. They are read when limits are
    // computed, so rebinding them changes later results.
    m.attr("SAFETY_FACTOR_PEAK_TO_STALL") = 1.4;
    m.attr("SAFETY_FACTOR_RATED_TO_STALL") = 5.0;
    m.attr("SAFETY_FACTOR_RATED_TO_MAX_SPEED") = 1.2;
    m.attr("_RPM_TO_RAD_S") = 0.10471975511965977;
}
