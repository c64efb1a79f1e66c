// The telemetry log: the record class VirtualActuatorLog (a dataclass with
// slots, one list per field) made at the module's set-up, and its _append,
// the slow path that takes one whole sample of a twin through attribute
// reads wherever its structures cannot be read from memory. A sample is
// appended to every list or to none. Holds the GIL; runs Python code (a
// field read through its attribute, a list's own append), after which it
// looks everything up again. The tick's direct route writes the lists
// itself, finding them by log_plain and log_slot. Included only by the
// virtual actuator's module.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstddef>

#include "pyglue/cpython/descriptors.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/fast_function.hpp"
#include "pyglue/number_arguments.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/python_calls.hpp"
#include "twx_api/virtual/layout_cache.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/shorthands.hpp"
#include "twx_api/virtual/twin_fields.hpp"
#include "twx_api/virtual/twin_layouts.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

using pyglue::ctypes_fast::memory;

// Slot of a log field: the record's own storage, read directly while the
// record's class is the one made here and unchanged.
inline bool log_plain(const State &st, PyObject *log) {
    PyTypeObject *t = Py_TYPE(log);
    return (PyObject *)t == st.log_cls.ptr() && pyglue::cpython::same_type_version(t, st.log_version);
}
inline PyObject *log_slot(const State &st, PyObject *log, size_t i) {
    return pyglue::cpython::slot_at(log, st.log_offsets[i]);
}

// Appends one value to each of the 65 lists, all or none: a list that
// refuses its value takes back what the others received.
inline void append_all(py::handle log, PyObject *const *values, const State &st) {
    obj lists[tv::kLogLists];
    for (size_t i = 0; i < tv::kLogLists; ++i) lists[i] = get_attr(log, st.log_names[i].ptr());
    size_t done = 0;
    try {
        for (; done < tv::kLogLists; ++done) {
            if (PyList_CheckExact(lists[done].ptr())) {
                if (PyList_Append(lists[done].ptr(), values[done]) < 0) throw py::error_already_set();
            } else {
                steal(pyglue::call_method_one_arg(lists[done].ptr(), PYGLUE_NAME("append"), values[done]));
            }
        }
    } catch (py::error_already_set &) {
        for (size_t k = 0; k < done; ++k) {
            pyglue::drop(pyglue::call_method_no_args(lists[k].ptr(), PYGLUE_NAME("pop")));
            PyErr_Clear();
        }
        throw;
    }
}

// One sample of `act`: the stamp from the sample count, then the 64 fields,
// every value read before any list grows.
inline void log_append(State &st, py::handle log, py::handle act) {
    pyglue::ReleasedLater dropped;  // layouts the cache lets go of: after the memory read from them
    bool learnt = false;            // Python code runs here anyway: nothing to start over
    obj values[tv::kLogLists];
    {
        obj ts = get_attr(log, st.log_names[65].ptr());
        obj count = steal(PyLong_FromSsize_t(pyglue::length(get_attr(log, st.log_names[2].ptr()))));
        obj start = get_attr(log, st.log_names[66].ptr());
        values[64] = pyglue::arithmetic(PyNumber_Add, pyglue::arithmetic(PyNumber_Multiply, ts, count), start);
    }
    for (int s = 0; s < tv::kStructCount; ++s) {
        obj view = get_attr(act, st.struct_names[s].ptr());
        LayoutPtr lay;
        char *mem = nullptr;
        bool known = false;  // whether lay and mem are as of now
        for (size_t i = tv::kStructBegin[s]; i < tv::kStructBegin[s + 1]; ++i) {
            if (!known) {
                lay = layout_of(st, view.ptr(), static_cast<tv::StructId>(s), learnt, dropped);
                mem = lay ? memory(st.fx, view.ptr(), lay->need) : nullptr;
                known = true;
            }
            const FieldInfo *f = mem ? &lay->fields[i - tv::kStructBegin[s]] : nullptr;
            if (f && f->kind != Kind::General && f->kind != Kind::Absent) {
                values[i] = steal(read_object(*f, mem));
                continue;
            }
            // A read through Python may run code that changes the class or
            // moves the structure's memory (ctypes.resize): both are looked
            // up again before the next field is read from memory.
            known = false;
            if (tv::kSources[i].optional) {
                PyObject *r = pyglue::attr_if_present(view, st.field_names[i]);
                values[i] = r ? steal(r) : flt(kNaN);
            } else {
                values[i] = get_attr(view, st.field_names[i].ptr());
            }
        }
    }
    PyObject *raw[tv::kLogLists];
    for (size_t i = 0; i < tv::kLogLists; ++i) raw[i] = values[i].ptr();
    append_all(log, raw, st);
}

// VirtualActuatorLog: a record of 67 fields with slots (no other attribute
// can be set), field-wise equality and a constructor taking every field.
inline obj make_log_class(py::module_ m, const StatePtr &sp) {
    State &st = *sp;
    obj dataclasses = py::module_::import("dataclasses");
    obj field = dataclasses.attr("field");
    obj builtins = py::module_::import("builtins");
    obj list_of[3] = {builtins.attr("list")[builtins.attr("float")], builtins.attr("list")[builtins.attr("int")],
                      builtins.attr("list")[builtins.attr("bool")]};
    py::list fields;
    for (size_t i = 0; i < tv::kLogLists; ++i)
        fields.append(py::make_tuple(tv::kLogNames[i], list_of[tv::element_kind(i)],
                                     field(py::arg("default_factory") = builtins.attr("list"))));
    py::cpp_function default_step(
        [sp]() -> obj { return pyglue::global(sp->globals, "get_default_dtwin_time_step_s")(); },
        py::name("get_default_dtwin_time_step_s"));
    fields.append(py::make_tuple("TIME_STEP", builtins.attr("float"), field(py::arg("default_factory") = default_step)));
    fields.append(py::make_tuple("time_start", builtins.attr("float"), 0.0));
    pyglue::FastFunctions fast(m);
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "Per-step telemetry of a virtual actuator's twin: one list per field, one element per step.";
    ns["_append"] = fast.make_def("VirtualActuatorLog._append", "_append", "self, act", "-> None",
                                  "Append one sample of the twin's state.",
                                  [sp](PyObject *self, PyObject *act) { log_append(*sp, self, act); });
    obj cls = dataclasses.attr("make_dataclass")("VirtualActuatorLog", fields, py::arg("namespace") = ns,
                                                 py::arg("slots") = true);
    cls.attr("__module__") = m.attr("__name__");
    py::dict d = cls.attr("__dict__");
    for (size_t i = 0; i < tv::kLogFields; ++i) {
        PyObject *descr = PyDict_GetItemString(d.ptr(), tv::kLogNames[i]);
        Py_ssize_t offset = descr ? pyglue::cpython::member_offset(descr) : -1;
        if (offset < 0) raise(PyExc_ImportError, "record slots not found");
        st.log_offsets[i] = offset;
    }
    st.log_cls = cls;
    st.log_version = version_of((PyTypeObject *)cls.ptr());
    return cls;
}

}  // namespace virt
}  // namespace twx
