// Digital-twin runtime: one ActuatorWrapper per running twin instance.
//
// A wrapper executes its own copy of the twin's generated bindings module,
// loads a private copy of the twin library, binds the model structures as
// live ctypes views, and drives the twin through initialise, step and
// terminate. Everything observable goes through the interpreter's ctypes
// objects; the hot loops (the warm-up and `step`) call the library's entry
// points directly when the bound objects are still the ones construction set
// up, and fall back to the ctypes calls as soon as anything was replaced
// (pyglue/ctypes_facility.hpp and its neighbours).
#include "pyglue/pybind11_calls.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/ctypes_internals.hpp"
#include "pyglue/cpython/dicts.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/ctypes_pointer_types.hpp"
#include "pyglue/ctypes_struct_fields.hpp"
#include "pyglue/ctypes_trusted_calls.hpp"
#include "pyglue/number_arguments.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/python_calls.hpp"
#include "pyglue/staying_at_exit.hpp"
#include "pyglue/turns.hpp"
#include "pyglue/type_cache.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kClassDoc =
    "\n"
    "    Raw transport wrapper for one digital-twin shared library instance.\n"
    "\n"
    "    Responsibilities: library isolation, ctypes lifecycle (initialize/step/terminate),\n"
    "    and thin scalar accessors for individual model parameters.\n"
    "    Higher-level concerns (logging, composite helpers, feedback snapshots) live\n"
    "    in ``TavricActuatorVirtual``.\n"
    "\n"
    "    Each wrapper loads its own temporary copy of the shared library so the\n"
    "    generated code's static state does not leak across simulators.\n"
    "    ";

constexpr const char *kStepTimeDoc =
    "Return the DTwin simulation step time in seconds.\n"
    "\n"
    "Current generated artifacts do not expose timestep metadata. Future artifacts\n"
    "can provide a ``get_sim_time_step_s()`` symbol, which the wrapper will then use\n"
    "automatically; otherwise this falls back to the current generated-model timestep.";

constexpr const char *kNotInitialized = "Simulator not initialized. Call initialize() first.";
constexpr const char *kAlreadyInitialized = "Simulator already initialized. Call terminate() first.";

using obj = py::object;

using pyglue::steal;

using pyglue::get_attr_or_none;
using pyglue::has_attr;
using pyglue::as_real;
using pyglue::get_attr;
using pyglue::set_attr;
using pyglue::call_method;

// o.<text> and o.<text> = v, by an interned name: looked up and stored where
// a thread the finalising interpreter ends stays (the wrapper may be a
// user's subclass, its structures a twin's of the user's).
#define GET(o, text) get_attr(o, PYGLUE_NAME(text))
#define SET(o, text, v) set_attr(o, PYGLUE_NAME(text), v)
using pyglue::cpython::class_attribute;

// A float parameter: the interpreter's float conversion of a number; text and
// None raise its own TypeError ("must be real number, not str").
obj real_arg(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<obj>(v.ptr());
    return steal(PyFloat_FromDouble(pyglue::as_double(v)));
}

// An optional float parameter: None and floats pass, other numbers become
// floats, anything else is refused naming the argument.
obj optional_real_arg(py::handle v, const char *name) {
    if (v.is_none() || PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<obj>(v.ptr());
    if (!pyglue::is_number(v)) pyglue::raise_arg_type(name, "float", v);
    return real_arg(v);
}

// An `int | None` result: None and ints as they are, another number through
// int(), anything else refused.
obj optional_int_result(obj v) {
    if (v.is_none() || PyLong_CheckExact(v.ptr())) return v;
    if (!pyglue::is_number(v)) pyglue::raise_expected("int", v);
    return pyglue::int_of(v);
}

obj quiet_nan() { return steal(PyFloat_FromString(py::str("nan").ptr())); }

// ------------------------------------------------------------------ state

namespace fast = pyglue::ctypes_fast;

// Per loaded copy of this module: the ctypes route and the caches.
struct State {
    py::dict globals;

    fast::Facility fx;

    // The names a step reads on every call, at hand: the in-port fields it
    // writes (Reference, Load, then the three optional ones), the attributes
    // shadowing the optional ones, and the attributes and entry point it
    // reaches them through.
    obj n_field[5];
    obj n_shadow[3];
    obj n_inp, n_lib, n_model, n_apply, n_dt_step;

    // ActuatorWrapper's own _apply_optional_inports as stored in the class.
    obj apply_descr;

    // The __setattr__ given to the twin's structure classes: writes to names
    // that are not fields raise instead of vanishing into the instance dict.
    obj field_setattr;

    // Entry points that our rebinding took from a library handle; only these
    // are called directly, and only into the twin libraries that
    // _load_isolated loaded (kept here as it loads them).
    fast::TrustedFunctions trusted;

    // Where the in-port fields of n_field lie, per in-port structure type.
    fast::FieldLayouts<5> inports;

    // The pointer types each bindings module declares, given back to ctypes
    // once the module is gone.
    fast::PointerTypeLedger pointer_types;

    // Which dictionaries a look-up cannot run Python code in, and where each
    // name was last found in them.
    pyglue::cpython::TextKeys text_keys;
    pyglue::cpython::NameHints hints;

    // Wrapper types whose instances read plain from their __dict__.
    struct Seen {};
    pyglue::TypeCache<Seen> self_cache;
};
using StatePtr = std::shared_ptr<State>;

// How a read of the wrapper's state for the direct route ended: ready for
// it, to be done through Python, or learnt a class on its way, which may
// have run Python code (see below): what it read is read again.
enum class Route { Direct, Python, Learnt };

// A step of the direct route reads what it uses when it uses it, holding a
// strong reference to each object it reads. Its reads run no Python code:
// dictionaries are read only while they hold exact str keys
// (cpython::TextKeys), at the entry where each name was last found. What
// may run Python code is learning a class (a look-up in a namespace that
// holds a key of another kind compares it by its __eq__; keeping a class's
// weak reference allocates, and an allocation may start a collection),
// ctypes' table of pointer types (keyed by classes, where any key may
// stand), a value's conversion, and a call into the twin: a twin's entry
// point may call Python code itself (a co-simulation hook). After each,
// everything is read again.

// The wrapper's class reads attributes plainly: no custom attribute hooks and
// no class-level names shadowing the instance attributes the hot path reads,
// and `_apply_optional_inports` is still ours. Learnt when the class is new
// or changed since; then the facts hold for the class as it is on return.
Route plain_self_type(State &st, PyTypeObject *t) {
    bool fresh;
    State::Seen *stale = st.self_cache.find(t, fresh);
    if (fresh) return Route::Direct;
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return Route::Python;
    unsigned int version = pyglue::cpython::assign_type_version(t);
    if (!version) return Route::Python;
    for (PyObject *n : {st.n_inp.ptr(), st.n_lib.ptr(), st.n_model.ptr(),
                        st.n_shadow[0].ptr(), st.n_shadow[1].ptr(), st.n_shadow[2].ptr()})
        if (class_attribute(t, n)) return Route::Python;
    if (class_attribute(t, st.n_apply.ptr()) != st.apply_descr.ptr()) return Route::Python;
    if (!pyglue::cpython::same_type_version(t, version)) return Route::Python;
    if (!st.self_cache.store(t, State::Seen{}, stale)) return Route::Python;
    return pyglue::cpython::same_type_version(t, version) ? Route::Learnt : Route::Python;
}

// The instance's own dictionary, held, where a look-up in it runs no Python
// code; else empty. Made from the attributes an instance keeps inline on
// its first use (an allocation): asked for before anything is read from it.
obj quiet_dict(State &st, PyObject *self) {
    PyObject *d = PyObject_GenericGetDict(self, nullptr);
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return obj();
    }
    obj dict = steal(d);
    return st.text_keys.only_text(d) ? dict : obj();
}

// d[name] (an interned str), held, or empty; `d` holds exact str keys only.
obj entry(State &st, PyObject *d, PyObject *name) {
    PyObject *v = st.text_keys.read(d, name, st.hints.of(name));
    return v ? py::reinterpret_borrow<obj>(v) : obj();
}

// The wrapper's dictionary, held, once its class is known to read plainly;
// Learnt where learning the class may have run Python code, which may have
// replaced the dictionary or given the wrapper another class: both are
// then asked for again.
Route plain_dict(State &st, PyObject *self, obj &dict) {
    bool learnt = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        dict = quiet_dict(st, self);
        if (!dict) return Route::Python;
        Route r = plain_self_type(st, Py_TYPE(self));
        if (r == Route::Python) return r;
        if (r == Route::Direct) return learnt ? Route::Learnt : Route::Direct;
        learnt = true;
    }
    return Route::Python;
}

// A resolved entry-point call, `fn(arg)`, and what it rests on, held: the
// wrapper's class at its version tag, its dictionary, the library module and
// its namespace, the pointer type ctypes.pointer makes for the model, and
// the entry point's class and address as trusted.
struct Resolved {
    fast::DirectCall call;  // holds the entry point and the model
    obj dict, lib, lib_dict, ptr_type, converters;
    PyTypeObject *self_type = nullptr;
    unsigned int version = 0;
    PyObject *func_type = nullptr;
    void *address = nullptr;
    uint16_t hints[4] = {};  // where _lib, model, ctypes' pointer and the entry point were found
};

// `self._lib.<entry>(ctypes.pointer(self.model))` resolved for a call from C,
// as the call through Python reads it: `_lib`, ctypes' `pointer` and the
// model first, then (once ctypes' table of pointer types was asked, which
// may run Python code) the entry point and every fact of it and the model's
// memory. Direct when `_lib` is a plain module holding an entry point that
// our rebinding made, with its result and argument types still fit for a
// call whose result is discarded. `clean` is the wrapper's dictionary when
// the caller has just read it plainly and no Python code ran since.
Route resolve_entry(State &st, PyObject *self, PyObject *name, Resolved &r, PyObject *clean) {
    r.dict = py::reinterpret_borrow<obj>(clean);
    if (!clean && plain_dict(st, self, r.dict) == Route::Python) return Route::Python;
    PyObject *d = r.dict.ptr();
    r.self_type = Py_TYPE(self);
    r.version = pyglue::cpython::type_version(r.self_type);
    // Where each name was last found, by any call: kept with the resolution.
    uint16_t *hints[4] = {&st.hints.of(st.n_lib.ptr()), &st.hints.of(st.n_model.ptr()),
                          &st.hints.of(st.fx.n_pointer.ptr()), &st.hints.of(name)};
    r.lib = py::reinterpret_borrow<obj>(st.text_keys.read(d, st.n_lib.ptr(), *hints[0]));
    obj model = py::reinterpret_borrow<obj>(st.text_keys.read(d, st.n_model.ptr(), *hints[1]));
    if (!r.version || !r.lib || !model || !PyModule_CheckExact(r.lib.ptr())) return Route::Python;
    PyObject *ctypes_dict = st.fx.ctypes_dict.ptr();
    if (!st.text_keys.only_text(ctypes_dict) ||
        st.text_keys.read(ctypes_dict, st.fx.n_pointer.ptr(), *hints[2]) != st.fx.pointer_fn.ptr())
        return Route::Python;
    PyObject *record_type = (PyObject *)Py_TYPE(model.ptr());
    if ((PyObject *)Py_TYPE(record_type) != st.fx.struct_meta.ptr() || !st.fx.data_object(model.ptr()))
        return Route::Python;
    PyObject *found = pyglue::cpython::ctypes_cached_pointer_type(st.fx.pointer_cache.ptr(), record_type);
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Route::Python;
    }
    r.ptr_type = py::reinterpret_borrow<obj>(found);
    if (!fast::own_pointer_type(st.fx, found)) return Route::Python;
    // A module's namespace is the module's for its life.
    r.lib_dict = py::reinterpret_borrow<obj>(PyModule_GetDict(r.lib.ptr()));
    if (!st.text_keys.only_text(r.lib_dict.ptr())) return Route::Python;
    obj func = py::reinterpret_borrow<obj>(st.text_keys.read(r.lib_dict.ptr(), name, *hints[3]));
    if (!func || !fast::function_fits(st.fx, st.trusted, func.ptr(), found)) return Route::Python;
    // The addresses as ctypes would take them now.
    void *fn = pyglue::cpython::ctypes_function_address(func.ptr());
    char *arg = fast::memory(st.fx, model.ptr(), 1);
    if (!fn || !arg) return Route::Python;
    r.func_type = (PyObject *)Py_TYPE(func.ptr());
    r.address = fn;
    if (st.fx.converters_offset > 0)
        r.converters = py::reinterpret_borrow<obj>(pyglue::cpython::ctypes_function_field(func.ptr(), st.fx.converters_offset));
    for (int i = 0; i < 4; ++i) r.hints[i] = *hints[i];
    r.call.fn = reinterpret_cast<void (*)(void *)>(fn);
    r.call.arg = arg;
    r.call.keep_func = std::move(func);
    r.call.keep_arg = std::move(model);
    return Route::Direct;
}

// Whether a resolution still holds, checked again as cheaply as the
// interpreter checks its own specialised loads: the same class at the same
// version tag, the same dictionaries still holding exact str keys, each name
// read again at the entry it was found at (the value read from the
// dictionary each time), and everything ctypes reads at a call (the pointer
// type, the entry point's class, address, result and argument handling, the
// model's memory) read again; the addresses are taken anew.
bool still_resolved(State &st, PyObject *self, PyObject *name, Resolved &r) {
    PyTypeObject *t = Py_TYPE(self);
    if (t != r.self_type || !pyglue::cpython::same_type_version(t, r.version)) return false;
    PyObject *d = pyglue::cpython::instance_dict(self);
    if (d != r.dict.ptr() || !st.text_keys.only_text(d)) return false;
    PyObject *model = r.call.keep_arg.ptr(), *func = r.call.keep_func.ptr();
    if (st.text_keys.read(d, st.n_lib.ptr(), r.hints[0]) != r.lib.ptr() ||
        st.text_keys.read(d, st.n_model.ptr(), r.hints[1]) != model)
        return false;
    PyObject *ctypes_dict = st.fx.ctypes_dict.ptr();
    if (!st.text_keys.only_text(ctypes_dict) ||
        st.text_keys.read(ctypes_dict, st.fx.n_pointer.ptr(), r.hints[2]) != st.fx.pointer_fn.ptr())
        return false;
    PyObject *record_type = (PyObject *)Py_TYPE(model);
    if ((PyObject *)Py_TYPE(record_type) != st.fx.struct_meta.ptr()) return false;
    // May compare a key of another kind by its __eq__: the entry point and
    // everything of it are read after.
    PyObject *found = pyglue::cpython::ctypes_cached_pointer_type(st.fx.pointer_cache.ptr(), record_type);
    if (found != r.ptr_type.ptr()) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject *lib_dict = r.lib_dict.ptr();
    if (!st.text_keys.only_text(lib_dict) || st.text_keys.read(lib_dict, name, r.hints[3]) != func) return false;
    // Of the class and at the address it was trusted with at the resolution,
    // the function is still trusted and calls into the same library (a
    // function held keeps its entry among the trusted ones, and a library
    // the runtime loaded stays recorded); what ctypes reads of it at the
    // call is read again: where the function itself holds None as its result
    // type, no check or flags and the converters judged then (a tuple, held),
    // ctypes' getters would say what they said then. Anything else is
    // judged in full.
    void *fn = (PyObject *)Py_TYPE(func) == r.func_type ? pyglue::cpython::ctypes_function_address(func) : nullptr;
    if (fn && fn == r.address) {
        bool converts = false;
        if (!fast::own_function_class(st.fx, Py_TYPE(func))) return false;
        if (!fast::plainly_discarded(st.fx, func, r.converters.ptr()) &&
            (!fast::result_discarded(st.fx, func, converts) || (converts && !fast::converts_pointer(st.fx, func, found))))
            return false;
    } else {
        if (!fast::function_fits(st.fx, st.trusted, func, found)) return false;
        fn = pyglue::cpython::ctypes_function_address(func);
    }
    char *arg = fast::memory(st.fx, model, 1);
    if (!fn || !arg) return false;
    r.func_type = (PyObject *)Py_TYPE(func);
    r.address = fn;
    r.call.fn = reinterpret_cast<void (*)(void *)>(fn);
    r.call.arg = arg;
    return true;
}

// The general form of an entry-point call: read `_lib`, make a new pointer to
// `model`, call the entry point of that name with it; the result is dropped.
void call_entry_general(State &st, py::handle self, py::handle entry) {
    obj lib = get_attr(self, st.n_lib.ptr());
    obj ptr = get_attr(st.fx.module, st.fx.n_pointer.ptr())(get_attr(self, st.n_model.ptr()));
    obj fn = get_attr(lib, entry.ptr());
    pyglue::drop_result(pyglue::call_one_arg(fn.ptr(), ptr.ptr()));
}

// The twin's entry point called from C. The twin runs with the GIL held, as
// `step` always called it: Python code that the entry point calls (a hook
// through ctypes) takes the interpreter as it is, and no other thread
// changes what was resolved meanwhile. A thread that the finalising
// interpreter ends inside that code stays there.
void call_direct(const Resolved &r) {
    pyglue::call_or_stay([&] { r.call.fn(r.call.arg); });
}

// One entry-point call, direct where it resolves so. Nothing resolved is
// kept past the call: the next call resolves everything again.
void call_entry(State &st, py::handle self, py::handle name, PyObject *clean = nullptr) {
    {
        Resolved r;
        if (resolve_entry(st, self.ptr(), name.ptr(), r, clean) == Route::Direct) {
            call_direct(r);
            return;
        }
    }
    call_entry_general(st, self, name);
}

// `DT_step` repeated `count` times, as `count` single entry calls. What the
// last direct call rested on is checked again before the next (still_resolved):
// the twin may have run Python code in the call before, which may have
// replaced or changed anything. Other threads and the signal handlers get
// their turn about every switch interval, between two calls; what they
// changed is checked as well.
void run_steps(State &st, py::handle self, long long count) {
    pyglue::Turns turns(count);
    Resolved r;
    bool held = false;
    for (long long done = 0; done < count; ++done) {
        if (!held || !still_resolved(st, self.ptr(), st.n_dt_step.ptr(), r)) {
            r = Resolved{};  // what it held may go, running finalisers: before anything is read
            held = resolve_entry(st, self.ptr(), st.n_dt_step.ptr(), r, nullptr) == Route::Direct;
        }
        if (held) {
            call_direct(r);
        } else {
            r = Resolved{};
            call_entry_general(st, self, st.n_dt_step);
        }
        if (turns.due()) turns.take();
    }
}

void write_field(py::handle self, State &st, py::handle field, py::handle value) {
    obj inp = get_attr(self, st.n_inp.ptr());
    set_attr(inp, field.ptr(), value);
}

// One optional in-port receives its shadow value, where the structure has it.
void apply_optional_one(State &st, py::handle self, int i) {
    if (!has_attr(get_attr(self, st.n_inp.ptr()), st.n_field[2 + i])) return;
    obj value = get_attr(self, st.n_shadow[i].ptr());
    set_attr(get_attr(self, st.n_inp.ptr()), st.n_field[2 + i].ptr(), value);
}

// The three optional in-ports receive their shadow values where present.
void apply_optional_general(State &st, py::handle self) {
    for (int i = 0; i < 3; ++i) apply_optional_one(st, self, i);
}

// What a step writes into, read plainly from the wrapper: its dictionary, the
// in-port structure, where its fields lie and its memory now, whether the
// optional in-ports are ours to write and the shadow values. Held, and good
// until Python code may run.
struct Inports {
    obj dict, inp, shadow[3];
    Py_ssize_t off[5];
    char *mem = nullptr;
    bool own_apply = false;
    bool learnt = false;  // Python code may have run while it was read
};

bool read_inports(State &st, PyObject *self, Inports &in) {
    Route r = plain_dict(st, self, in.dict);
    if (r == Route::Python) return false;
    in.learnt = r == Route::Learnt;
    in.inp = entry(st, in.dict.ptr(), st.n_inp.ptr());
    if (!in.inp) return false;
    bool learnt = false;
    PyTypeObject *t = Py_TYPE(in.inp.ptr());
    const fast::DoubleFields<5> *info = st.inports.of(st.fx, in.inp.ptr(), st.field_setattr, learnt);
    // (Learning may have given the structure another class.)
    if (!info || Py_TYPE(in.inp.ptr()) != t) return false;
    // A copy: the caches may change when a later write runs Python code.
    std::memcpy(in.off, info->off, sizeof in.off);
    Py_ssize_t need = info->need;
    // Learning the in-port class may have run Python code: the structure is
    // the one read before it (held), as the call through Python writes the
    // structure it read before the look-up that ran the code; the rest is
    // read after it.
    in.learnt = in.learnt || learnt;
    in.own_apply = !entry(st, in.dict.ptr(), st.n_apply.ptr());
    for (int i = 0; i < 3; ++i) in.shadow[i] = entry(st, in.dict.ptr(), st.n_shadow[i].ptr());
    in.mem = fast::memory(st.fx, in.inp.ptr(), need);
    return in.mem != nullptr;
}

// One `step`: Reference and Load, the optional in-ports, one DT_step, each
// write made as the call through Python makes it: the in-port structure and
// everything read through it read again after any Python code may have run
// (a value's __float__, a general write, learning a class), so that such
// code sees the writes made before it and steers those after it.
void do_step(State &st, PyObject *self, double ref, double load) {
    Inports in;
    bool stale = true;    // Python code may have run since `in` was read
    bool python = false;  // the rest of the step goes through Python
    auto direct = [&]() {
        if (stale && !python) {
            in = Inports{};
            python = !read_inports(st, self, in);
            stale = in.learnt;
        }
        return !python;
    };
    const double values[2] = {ref, load};
    for (int k = 0; k < 2; ++k) {
        if (direct() && in.off[k] >= 0) {
            std::memcpy(in.mem + in.off[k], &values[k], sizeof(double));
        } else {
            write_field(self, st, st.n_field[k], steal(PyFloat_FromDouble(values[k])));
            stale = true;
        }
    }
    // `self._apply_optional_inports()`, its writes made here while it is ours.
    if (!direct() || !in.own_apply) {
        pyglue::drop_result(pyglue::call_method_no_args(self, st.n_apply.ptr()));
        stale = true;
    } else {
        for (int i = 0; i < 3; ++i) {
            PyObject *v = direct() && in.off[2 + i] >= 0 ? in.shadow[i].ptr() : nullptr;
            if (v && PyFloat_CheckExact(v)) {
                double d = PyFloat_AS_DOUBLE(v);
                std::memcpy(in.mem + in.off[2 + i], &d, sizeof d);
                continue;
            }
            apply_optional_one(st, self, i);
            stale = true;
        }
    }
    call_entry(st, self, st.n_dt_step, stale || python ? nullptr : in.dict.ptr());
}

// __setattr__ of the twin's structures: a field (any data descriptor of the
// class) is set as usual; any other name is refused, since an attribute that
// is no field would hold a value the twin never sees.
PyObject *field_setattr_method(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__setattr__ expected 2 arguments, got %zd", nargs - 1);
        return nullptr;
    }
    PyObject *self = args[0], *name = args[1], *value = args[2];
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    PyObject *descr = class_attribute(Py_TYPE(self), name);
    if (!descr || !Py_TYPE(descr)->tp_descr_set) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
        return nullptr;
    }
    if (PyObject_GenericSetAttr(self, name, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kFieldSetattrDef = {"__setattr__",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(field_setattr_method)),
                                METH_FASTCALL, nullptr};


// ---------------------------------------------------------------- metadata

obj decode_c_string_bytes(py::handle raw) {
    obj unknown = py::str("unknown");
    PyObject *b = pyglue::call_one_arg((PyObject *)&PyBytes_Type, raw.ptr());
    if (!b) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return unknown;
        }
        throw py::error_already_set();
    }
    obj bytes = steal(b);
    const char *data = PyBytes_AS_STRING(b);
    Py_ssize_t n = PyBytes_GET_SIZE(b);
    const void *nul = std::memchr(data, 0, static_cast<size_t>(n));
    if (nul) n = static_cast<const char *>(nul) - data;
    if (n == 0) return unknown;
    PyObject *text = PyUnicode_DecodeUTF8(data, n, "strict");
    if (!text) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            return unknown;
        }
        throw py::error_already_set();
    }
    obj t = steal(text);
    Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *d = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, d, i);
        if (c == '\t' || c == '\r' || c == '\n') continue;
        if (!Py_UNICODE_ISPRINTABLE(c)) return unknown;
    }
    return t;
}

// ------------------------------------------------------------------ helpers


// Gives a twin structure's class the field-only __setattr__, unless the class
// brings its own.
void guard_fields(State &st, py::handle view) {
    PyTypeObject *t = Py_TYPE(view.ptr());
    PyObject *meta = (PyObject *)Py_TYPE((PyObject *)t);
    if (meta != st.fx.struct_meta.ptr()) return;
    if (PyDict_GetItemString(pyglue::cpython::type_dict(t), "__setattr__")) return;
    py::setattr(py::handle((PyObject *)t), py::str("__setattr__"), st.field_setattr);
}

// Whether `name` is one of the three entry points the hot paths call.
bool is_entry_point(const State &st, py::handle name) {
    for (py::handle entry : {PYGLUE_STR("DT_initialize"), py::handle(st.n_dt_step), PYGLUE_STR("DT_terminate")}) {
        int eq = PyObject_RichCompareBool(name.ptr(), entry.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return true;
    }
    return false;
}

void init_state(State &st, py::module_ m) {
    st.globals = m.attr("__dict__");
    st.fx.init();
    const py::handle fields[5] = {PYGLUE_STR("Reference"), PYGLUE_STR("Load"), PYGLUE_STR("ref_ff_torque"),
                                  PYGLUE_STR("ref_impedance_spd"), PYGLUE_STR("ref_impedance_acel")};
    for (int i = 0; i < 5; ++i) st.n_field[i] = py::reinterpret_borrow<obj>(fields[i]);
    const py::handle shadows[3] = {PYGLUE_STR("_reference_feedforward_torque"),
                                   PYGLUE_STR("_impedance_speed_reference"),
                                   PYGLUE_STR("_impedance_acceleration_reference")};
    for (int i = 0; i < 3; ++i) st.n_shadow[i] = py::reinterpret_borrow<obj>(shadows[i]);
    st.n_inp = py::reinterpret_borrow<obj>(PYGLUE_STR("inp"));
    st.n_lib = py::reinterpret_borrow<obj>(PYGLUE_STR("_lib"));
    st.n_model = py::reinterpret_borrow<obj>(PYGLUE_STR("model"));
    st.n_apply = py::reinterpret_borrow<obj>(PYGLUE_STR("_apply_optional_inports"));
    st.n_dt_step = py::reinterpret_borrow<obj>(PYGLUE_STR("DT_step"));
    {
        obj fn = steal(PyCFunction_NewEx(&kFieldSetattrDef, nullptr, m.attr("__name__").ptr()));
        st.field_setattr = steal(PyInstanceMethod_New(fn.ptr()));
    }
    st.trusted.init();
    st.inports.init(st.n_field);
    st.self_cache.init();
    st.text_keys.init();
    st.pointer_types.init(st.fx);
}

// ------------------------------------------------------------- the class

void build_wrapper(pyglue::ClassBuilder &b, const StatePtr &st) {
    using pyglue::exact;

    b.def("__init__", "shared_lib_path, ctypes_path", nullptr, nullptr,
          [st](obj self, obj shared_lib_path, obj ctypes_path) {
              exact(shared_lib_path, &PyUnicode_Type, "shared_lib_path");
              exact(ctypes_path, &PyUnicode_Type, "ctypes_path");
              obj path = pyglue::module_attr("pathlib", "Path");
              obj lib_path = path(shared_lib_path);
              obj binding_path = path(ctypes_path);
              self.attr("_load_isolated")(lib_path, binding_path);
              self.attr("_bind_ctypes")();
              py::setattr(self, PYGLUE_STR("_initialized"), py::bool_(false));
              py::setattr(self, "_feedforward_gain", py::float_(0.0));
              py::setattr(self, "_reference_feedforward_torque", py::float_(0.0));
              py::setattr(self, "_impedance_speed_reference", py::float_(0.0));
              py::setattr(self, "_impedance_acceleration_reference", py::float_(0.0));
              py::setattr(self, "id_tag", py::none());
              obj cls = pyglue::global(st->globals, "ActuatorWrapper");
              cls.attr("instance_count") = steal(PyNumber_Add(cls.attr("instance_count").ptr(), py::int_(1).ptr()));
          });

    b.def("_load_isolated", "lib_path, binding_path", nullptr, nullptr,
          [st](obj self, obj lib_path, obj binding_path) {
              obj util = py::module_::import("importlib.util");
              obj resolved = binding_path.attr("resolve")();
              obj spec = util.attr("spec_from_file_location")("dtwin", py::str(resolved));
              if (spec.is_none() || spec.attr("loader").is_none()) {
                  std::string msg = "Could not load digital-twin bindings from " + pyglue::str(binding_path);
                  PyErr_SetString(PyExc_ImportError, msg.c_str());
                  throw py::error_already_set();
              }
              obj module = util.attr("module_from_spec")(spec);
              auto known = st->pointer_types.keys(st->fx);
              try {
                  spec.attr("loader").attr("exec_module")(module);
              } catch (py::error_already_set &) {
                  // What the failed module made goes with it as well.
                  st->pointer_types.remember(st->fx, module, known);
                  throw;
              }
              st->pointer_types.remember(st->fx, module, known);
              obj lib_resolved = lib_path.attr("resolve")();
              obj tmp = pyglue::module_attr("pathlib", "Path")(pyglue::module_attr("tempfile", "mkdtemp")());
              py::setattr(self, "tmp_dir", tmp);
              obj dest = tmp.attr("__truediv__")(lib_resolved.attr("name"));
              pyglue::module_attr("shutil", "copy2")(lib_resolved, dest);
              obj ctypes = py::module_::import("ctypes");
              obj dest_text = py::str(dest);
              obj dll = ctypes.attr("CDLL")(dest_text, py::arg("mode") = ctypes.attr("RTLD_LOCAL"));
              // The twin library whose entry points may be called directly:
              // the one just loaded from the private copy, as the loader
              // holds it under the path ctypes gave it, whatever `_dll` or
              // its handle say later.
              PyObject *path_bytes = nullptr;
              if (!PyUnicode_FSConverter(dest_text.ptr(), &path_bytes)) throw py::error_already_set();
              obj keep_path = steal(path_bytes);
              st->trusted.keep_library(PyBytes_AS_STRING(path_bytes));
              py::setattr(module, "_dll", dll);
              self.attr("_rebind_ctypes_functions")(module, dll);
              py::setattr(self, "_lib", module);
          });

    b.def("_rebind_ctypes_functions", "module, new_handle", nullptr, nullptr,
          [st](obj self, obj module, obj new_handle) {
              const obj &funcptr = st->fx.cfuncptr_type;
              obj items = py::list(py::getattr(module, py::str("__dict__")).attr("items")());
              for (auto item : items) {
                  obj name = py::reinterpret_borrow<obj>(PyTuple_GET_ITEM(item.ptr(), 0));
                  obj value = py::reinterpret_borrow<obj>(PyTuple_GET_ITEM(item.ptr(), 1));
                  if (!py::isinstance(value, funcptr)) continue;
                  PyObject *fresh = PyObject_GetAttr(new_handle.ptr(), name.ptr());
                  if (!fresh) {
                      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                          PyErr_Clear();
                          continue;
                      }
                      throw py::error_already_set();
                  }
                  obj f = steal(fresh);
                  py::setattr(f, st->fx.n_restype, py::getattr(value, st->fx.n_restype));
                  py::setattr(f, st->fx.n_argtypes, py::getattr(value, st->fx.n_argtypes));
                  py::setattr(module, name, f);
                  // Called directly only while its address lies in a twin
                  // library that the runtime loaded (direct_call).
                  if (fast::cdecl_function(st->fx, f) && is_entry_point(*st, name)) st->trusted.trust(f);
              }
          });

    b.def("_bind_ctypes", "", nullptr, nullptr,
          [st](obj self) {
              static const char *const pairs[8][2] = {
                  {"imp", "get_impedance_ptr"}, {"pid", "get_pid_ptr"},     {"debug", "get_debug_ptr"},
                  {"info", "get_info_ptr"},     {"inp", "get_inports_ptr"}, {"lim", "get_lim_ptr"},
                  {"meas", "get_meas_ptr"},     {"motor", "get_motor_ptr"}};
              for (const auto &p : pairs) {
                  obj lib = self.attr("_lib");
                  obj ptr = lib.attr(p[1])();
                  obj view = ptr.attr("contents");
                  py::setattr(self, p[0], view);
                  guard_fields(*st, view);
              }
              obj filter = self.attr("_bind_optional_global")("Filter_type", "Filter");
              py::setattr(self, "filter", filter);
              guard_fields(*st, filter);
              obj lib = self.attr("_lib");
              obj ctypes = py::module_::import("ctypes");
              obj block_io = lib.attr("B_DT_T")();
              obj dwork = lib.attr("DW_DT_T")();
              obj prev_zc = lib.attr("PrevZCX_DT_T")();
              obj error_buffer = ctypes.attr("create_string_buffer")(256);
              obj model = lib.attr("RT_MODEL_DT_T")();
              py::setattr(self, "model", model);
              obj pointer = ctypes.attr("pointer");
              py::setattr(model, "blockIO", pointer(block_io));
              py::setattr(model, "dwork", pointer(dwork));
              py::setattr(model, "prevZCSigState", pointer(prev_zc));
              py::setattr(model, "errorStatus", ctypes.attr("cast")(error_buffer, ctypes.attr("c_char_p")));
          });

    b.def("_bind_optional_global", "type_name, symbol_name", nullptr, nullptr,
          [](obj self, obj type_name, obj symbol_name) -> obj {
              exact(type_name, &PyUnicode_Type, "type_name");
              exact(symbol_name, &PyUnicode_Type, "symbol_name");
              obj lib = self.attr("_lib");
              obj type = get_attr_or_none(lib, type_name);
              obj dll = get_attr_or_none(lib, py::str("_dll"));
              if (!type.is_none() && !dll.is_none()) {
                  PyObject *view = pyglue::call_or_stay(
                      [&] { return PyObject_CallMethod(type.ptr(), "in_dll", "OO", dll.ptr(), symbol_name.ptr()); });
                  if (view) return steal(view);
                  if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                      throw py::error_already_set();
                  PyErr_Clear();
              }
              return get_attr_or_none(lib, symbol_name);
          });

    b.def("_apply_optional_inports", "", nullptr, nullptr,
          [st](obj self) { apply_optional_general(*st, self); });
    // The hot path recognises the class's own method by the def stored here.
    st->apply_descr = b.cls().attr("__dict__")["_apply_optional_inports"];

    b.def("initialize", "mode: int = __default_mode", nullptr, nullptr,
          [st](obj self, obj mode) {
              obj m = pyglue::as_int(mode, "mode");
              if (pyglue::truth(GET(self, "_initialized"))) pyglue::raise(PyExc_RuntimeError, kAlreadyInitialized);
              State &s = *st;
              call_entry(s, self, PYGLUE_STR("DT_initialize"));
              write_field(self, s, PYGLUE_STR("Enable"), GET(self, "MOTOR_ON"));
              write_field(self, s, PYGLUE_STR("ResetPos"), py::bool_(false));
              const py::dict &g = st->globals;
              write_field(self, s, PYGLUE_STR("ControlType"), pyglue::global(g, "_DTWIN_CONTROL_CALIBRATION"));
              write_field(self, s, s.n_field[1], py::float_(0.0));
              write_field(self, s, s.n_field[0], py::float_(0.0));
              pyglue::drop_result(pyglue::call_method_no_args(self.ptr(), PYGLUE_NAME("_apply_optional_inports")));
              obj steps = pyglue::global(g, "_steps_for_duration")(pyglue::global(g, "_DTWIN_INITIALIZATION_WARMUP_S"),
                                                   call_method(self, PYGLUE_NAME("get_sim_time_step_s")));
              obj index = steal(pyglue::call_or_stay([&] { return PyNumber_Index(steps.ptr()); }));
              long long warmup = PyLong_AsLongLong(index.ptr());
              if (warmup == -1 && PyErr_Occurred()) throw py::error_already_set();
              run_steps(s, self, warmup);
              write_field(self, s, PYGLUE_STR("Enable"), GET(self, "MOTOR_OFF"));
              call_entry(s, self, st->n_dt_step);
              write_field(self, s, PYGLUE_STR("ResetPos"), py::bool_(true));
              call_entry(s, self, st->n_dt_step);
              write_field(self, s, PYGLUE_STR("ControlType"), m);
              SET(self, "_initialized", py::bool_(true));
          });

    // User loops call step many times a second, where a def's frame would
    // cost: a fast function.
    b.fast_def("step", "ref_value: float, load: float = 0.0", nullptr, nullptr,
               [st](PyObject *self, PyObject *ref_value, PyObject *load) {
                   double ref = pyglue::as_double(ref_value);
                   do_step(*st, self, ref, pyglue::as_double(load));
               });

    b.def("set_home_position", "", nullptr, nullptr,
          [st](obj self) {
              State &s = *st;
              write_field(self, s, PYGLUE_STR("ResetPos"), py::bool_(true));
              call_entry(s, self, st->n_dt_step);
              write_field(self, s, PYGLUE_STR("ResetPos"), py::bool_(false));
          });

    b.def("terminate", "", nullptr, nullptr,
          [st](obj self) {
              State &s = *st;
              if (!pyglue::truth(GET(self, "_initialized"))) pyglue::raise(PyExc_RuntimeError, kNotInitialized);
              call_entry(s, self, PYGLUE_STR("DT_terminate"));
              SET(self, "_initialized", py::bool_(false));
              obj cls = pyglue::global(st->globals, "ActuatorWrapper");
              SET(cls, "instance_count", pyglue::arithmetic(PyNumber_Subtract, GET(cls, "instance_count"), py::int_(1)));
              // A wrapper initialised again after a terminate has no directory left
              // to remove; only a directory that is still there is removed.
              obj tmp = GET(self, "tmp_dir");
              if (pyglue::truth(pyglue::module_attr("os.path", "exists")(tmp)))
                  pyglue::module_attr("shutil", "rmtree")(tmp);
          });

    // ------------------------------------------------------ accessors
    b.def("set_position_kp", "kp: float", "-> None", nullptr,
          [](obj self, obj kp) {
              obj v = real_arg(kp);
              SET(GET(self, "pid"), "pos_Kp", v);
          });
    b.def("get_position_kp", "", "-> float", nullptr,
          [](obj self) -> obj { return as_real(GET(GET(self, "pid"), "pos_Kp")); });
    b.def("set_feedforward_gain", "gain: float", "-> None", nullptr,
          [st](obj self, obj gain) {
              obj g = real_arg(gain);
              SET(self, "_feedforward_gain", g);
              if (has_attr(GET(self, "pid"), py::str("FF_gain"))) SET(GET(self, "pid"), "FF_gain", g);
          });
    b.def("get_feedforward_gain", "", "-> float", nullptr,
          [](obj self) -> obj {
              if (has_attr(GET(self, "pid"), py::str("FF_gain"))) return as_real(GET(GET(self, "pid"), "FF_gain"));
              return as_real(GET(self, "_feedforward_gain"));
          });
    // The speed and the current loop: a pair of gains each.
    struct GainPair {
        const char *set, *get, *kp, *ki;
    };
    for (GainPair g : {GainPair{"set_speed_gains", "get_speed_gains", "spd_Kp", "spd_Ki"},
                       GainPair{"set_current_gains", "get_current_gains", "id_Kp", "id_Ki"}}) {
        b.def(g.set, "kp: float, ki: float", "-> None", nullptr, [g](obj self, obj kp, obj ki) {
            obj p = real_arg(kp), i = real_arg(ki);
            set_attr(GET(self, "pid"), py::str(g.kp).ptr(), p);
            set_attr(GET(self, "pid"), py::str(g.ki).ptr(), i);
        });
        b.def(g.get, "", "-> tuple[float, float]", nullptr, [g](obj self) -> obj {
            obj p = as_real(get_attr(GET(self, "pid"), py::str(g.kp).ptr()));
            obj i = as_real(get_attr(GET(self, "pid"), py::str(g.ki).ptr()));
            return py::make_tuple(p, i);
        });
    }
    b.def("set_address", "address: int", "-> None", nullptr,
          [](obj self, obj address) {
              obj v = pyglue::as_int(address, "address");
              SET(self, "_address", v);
          });
    b.def("get_address", "", "-> int | None", nullptr,
          [](obj self) -> obj { return optional_int_result(get_attr_or_none(self, py::str("_address"))); });
    b.property_def("address", "-> int | None", nullptr,
          [](obj self) -> obj { return optional_int_result(call_method(self, PYGLUE_NAME("get_address"))); });

    // ------------------------------------------------------ metadata
    b.def("_decode_c_string_bytes", "raw_value", "-> str", nullptr,
          [](obj, obj raw_value) -> obj { return decode_c_string_bytes(raw_value); });
    b.def("_decode_optional_c_string", "symbol_name: str", nullptr, nullptr,
          [](obj self, obj symbol_name) -> obj {
              exact(symbol_name, &PyUnicode_Type, "symbol_name");
              obj lib = GET(self, "_lib");
              obj value = get_attr_or_none(lib, symbol_name);
              if (PyUnicode_Check(value.ptr())) return value;
              if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
                  return call_method(self, PYGLUE_NAME("_decode_c_string_bytes"), value);
              obj ctypes = py::module_::import("ctypes");
              if (pyglue::is_instance(value, ctypes.attr("Array"))) return call_method(self, PYGLUE_NAME("_decode_c_string_bytes"), value);
              if (pyglue::is_instance(value, ctypes.attr("c_char_p"))) {
                  obj pointed = GET(value, "value");
                  if (pointed.is_none()) pointed = py::bytes("");
                  return call_method(self, PYGLUE_NAME("_decode_c_string_bytes"), pointed);
              }
              obj dll = get_attr_or_none(lib, py::str("_dll"));
              if (dll.is_none()) return py::str("unknown");
              obj array_type = ctypes.attr("c_char").attr("__mul__")(1024);
              PyObject *arr = pyglue::call_or_stay([&] {
                  return PyObject_CallMethod(array_type.ptr(), "in_dll", "OO", dll.ptr(), symbol_name.ptr());
              });
              if (!arr) {
                  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
                      PyErr_Clear();
                      return py::str("unknown");
                  }
                  throw py::error_already_set();
              }
              return call_method(self, PYGLUE_NAME("_decode_c_string_bytes"), steal(arr));
          });
    b.def("get_motor_model", "", nullptr, nullptr,
          [](obj self) -> obj { return call_method(self, PYGLUE_NAME("_decode_optional_c_string"), py::str("MOTOR_MODEL")); });
    b.def("get_submodule_commits", "", nullptr, nullptr,
          [](obj self) -> obj { return call_method(self, PYGLUE_NAME("_decode_optional_c_string"), py::str("SUBMODULE_COMMITS")); });
    b.def("get_dtwin_version", "", nullptr, "Return DTwin build metadata exported by the generated library.",
          [](obj self) -> obj { return call_method(self, PYGLUE_NAME("get_submodule_commits")); });

    b.def("get_sim_time_step_s", "", "-> float", kStepTimeDoc,
          [st](obj self) -> obj {
              obj lib = GET(self, "_lib");
              obj getter = get_attr_or_none(lib, py::str("get_sim_time_step_s"));
              if (getter.is_none()) {
                  obj dll = get_attr_or_none(lib, py::str("_dll"));
                  if (!dll.is_none()) getter = get_attr_or_none(dll, py::str("get_sim_time_step_s"));
              }
              if (getter.is_none()) return pyglue::global(st->globals, "get_default_dtwin_time_step_s")();
              obj ctypes = py::module_::import("ctypes");
              if (pyglue::is_instance(getter, st->fx.cfuncptr_type)) {
                  set_attr(getter, st->fx.n_restype.ptr(), ctypes.attr("c_double"));
                  set_attr(getter, st->fx.n_argtypes.ptr(), py::list());
              }
              return as_real(getter());
          });

    b.def("set_control_type", "control_type: int", "-> None", nullptr,
          [](obj self, obj control_type) {
              obj v = pyglue::as_int(control_type, "control_type");
              SET(GET(self, "inp"), "ControlType", v);
          });
    b.def("set_enable", "enable: bool", "-> None", nullptr,
          [](obj self, obj enable) {
              bool on = !enable.is_none() && pyglue::truth(enable);
              obj v = on ? GET(self, "MOTOR_ON") : GET(self, "MOTOR_OFF");
              SET(GET(self, "inp"), "Enable", v);
          });
    b.def("set_impedance_gains", "k_stiff: float, k_damp: float, t_ff: float = 0.0", "-> None", nullptr,
          [](obj self, obj k_stiff, obj k_damp, obj t_ff) {
              obj s = real_arg(k_stiff), d = real_arg(k_damp), t = real_arg(t_ff);
              SET(GET(self, "imp"), "K_stiff", s);
              SET(GET(self, "imp"), "K_damp", d);
              SET(GET(self, "imp"), "T_FF", t);
          });
    b.def("get_impedance_gains", "", "-> dict[str, float]", nullptr,
          [](obj self) -> obj {
              py::dict out;
              out["k_stiff"] = as_real(GET(GET(self, "imp"), "K_stiff"));
              out["k_damp"] = as_real(GET(GET(self, "imp"), "K_damp"));
              out["t_ff"] = as_real(GET(GET(self, "imp"), "T_FF"));
              out["j_imp"] = has_attr(GET(self, "imp"), py::str("J_imp")) ? as_real(GET(GET(self, "imp"), "J_imp")) : quiet_nan();
              return out;
          });
    b.def("set_impedance_inertia", "j_imp: float", "-> None", nullptr,
          [](obj self, obj j_imp) {
              obj j = real_arg(j_imp);
              if (has_attr(GET(self, "imp"), py::str("J_imp"))) SET(GET(self, "imp"), "J_imp", j);
          });
    b.def("set_damping", "k_damp: float", "-> None", nullptr,
          [](obj self, obj k_damp) {
              obj v = real_arg(k_damp);
              SET(GET(self, "imp"), "K_damp", v);
          });
    b.def("set_stiffness", "k_stiff: float", "-> None", nullptr,
          [](obj self, obj k_stiff) {
              obj v = real_arg(k_stiff);
              SET(GET(self, "imp"), "K_stiff", v);
          });
    b.def("set_torque_feedforward", "t_ff: float", "-> None", nullptr,
          [](obj self, obj t_ff) {
              obj t = real_arg(t_ff);
              SET(self, "_reference_feedforward_torque", t);
              SET(GET(self, "imp"), "T_FF", t);
              if (has_attr(GET(self, "inp"), py::str("ref_ff_torque"))) SET(GET(self, "inp"), "ref_ff_torque", t);
          });
    b.def("set_impedance_references",
          "speed_reference: float | None = None, acceleration_reference: float | None = None", "-> None", nullptr,
          [](obj self, obj speed_reference, obj acceleration_reference) {
              obj spd = optional_real_arg(speed_reference, "speed_reference");
              obj acc = optional_real_arg(acceleration_reference, "acceleration_reference");
              if (!spd.is_none()) {
                  SET(self, "_impedance_speed_reference", spd);
                  if (has_attr(GET(self, "inp"), py::str("ref_impedance_spd"))) SET(GET(self, "inp"), "ref_impedance_spd", spd);
              }
              if (!acc.is_none()) {
                  SET(self, "_impedance_acceleration_reference", acc);
                  if (has_attr(GET(self, "inp"), py::str("ref_impedance_acel")))
                      SET(GET(self, "inp"), "ref_impedance_acel", acc);
              }
          });
    b.def("set_filter_cutoffs", "speed_cutoff: float | None = None, current_cutoff: float | None = None", "-> None",
          nullptr,
          [](obj self, obj speed_cutoff, obj current_cutoff) {
              obj spd = optional_real_arg(speed_cutoff, "speed_cutoff");
              obj cur = optional_real_arg(current_cutoff, "current_cutoff");
              if (GET(self, "filter").is_none()) return;
              if (!spd.is_none() && has_attr(GET(self, "filter"), py::str("spd_cutoff")))
                  SET(GET(self, "filter"), "spd_cutoff", spd);
              if (!cur.is_none() && has_attr(GET(self, "filter"), py::str("current_cutoff")))
                  SET(GET(self, "filter"), "current_cutoff", cur);
          });
    b.def("get_filter_cutoffs", "", "-> dict[str, float]", nullptr,
          [](obj self) -> obj {
              py::dict out;
              if (GET(self, "filter").is_none()) {
                  out["speed_cutoff"] = quiet_nan();
                  out["current_cutoff"] = quiet_nan();
                  return out;
              }
              out["speed_cutoff"] = has_attr(GET(self, "filter"), py::str("spd_cutoff"))
                                        ? as_real(GET(GET(self, "filter"), "spd_cutoff"))
                                        : quiet_nan();
              out["current_cutoff"] = has_attr(GET(self, "filter"), py::str("current_cutoff"))
                                          ? as_real(GET(GET(self, "filter"), "current_cutoff"))
                                          : quiet_nan();
              return out;
          });
}

}  // namespace

PYGLUE_MODULE(_twin_runtime, m) {
    py::options options;
    pyglue::plain_docstrings(options);

    auto st = std::make_shared<State>();
    init_state(*st, m);

    m.attr("_DTWIN_CONTROL_CALIBRATION") = 1;
    m.attr("_DTWIN_CONTROL_POSITION") = 7;
    m.attr("_DTWIN_DEFAULT_SIM_RATE_HZ") = 20000;
    m.attr("_DTWIN_DEFAULT_TIME_STEP_S") =
        steal(PyNumber_TrueDivide(py::int_(1).ptr(), m.attr("_DTWIN_DEFAULT_SIM_RATE_HZ").ptr()));
    m.attr("_DTWIN_INITIALIZATION_WARMUP_S") = 1.0;

    pyglue::Functions fns(m);
    fns.def("get_default_dtwin_time_step_s", "", "-> float", "Return the fallback timestep for generated DTwin artifacts.",
            [st]() -> obj { return pyglue::global(st->globals, "_DTWIN_DEFAULT_TIME_STEP_S"); });
    fns.def("_steps_for_duration", "duration_s: float, time_step_s: float", "-> int",
            "Return at least one simulation step for a duration.", [](obj duration_s, obj time_step_s) -> obj {
                double duration = pyglue::as_double(duration_s);
                double step = pyglue::as_double(time_step_s);
                if (step <= 0.0)
                    pyglue::raise(PyExc_RuntimeError,
                                  ("Invalid DTwin simulation timestep: " + pyglue::str(py::repr(py::float_(step)))).c_str());
                obj q = steal(PyFloat_FromDouble(duration / step));
                obj rounded = pyglue::module_attr("builtins", "round")(q);
                if (pyglue::compare(rounded, py::int_(1), Py_LT)) return py::int_(1);
                return rounded;
            });

    pyglue::ClassBuilder b(m, "ActuatorWrapper", py::tuple(), kClassDoc);
    b.attr("MOTOR_OFF", py::bool_(false));
    b.attr("MOTOR_ON", py::bool_(true));
    b.attr("instance_count", py::int_(0));
    m.attr("ActuatorWrapper") = b.cls();
    py::dict scope;
    scope["__default_mode"] = m.attr("_DTWIN_CONTROL_POSITION");
    b.scope(scope);
    build_wrapper(b, st);
}
