// The feedback item map: a TWX_Items member's entry in the item table
// (twin_fields.hpp), the class's _get_item_value and _build_feedback_snapshot
// as they read through the instance, and whether a step fires the feedback
// callback. Every inner call goes through `self`, so
// a subclass's or an instance's override is the one called. Holds the GIL;
// runs Python code (those calls) and propagates what it raises. Included
// only by the virtual actuator's module.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <utility>

#include "pyglue/iteration.hpp"
#include "pyglue/number_arguments.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/shorthands.hpp"
#include "twx_api/virtual/twin_fields.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

// Index into kItems of a feedback item member, -1 for the DEBUG_SIGNAL
// items that read NaN, -2 for anything else.
inline int item_index(const State &st, PyObject *item) {
    auto it = st.items.find(item);
    return it == st.items.end() ? -2 : it->second.idx;
}

[[noreturn]] inline void unsupported_item(py::handle item) {
    obj text = steal(PyUnicode_FromFormat("Unsupported feedback item: %S", item.ptr()));
    PyErr_SetObject(PyExc_KeyError, text.ptr());
    throw py::error_already_set();
}

inline obj path_of(const tv::ItemSpec &spec) {
    return steal(PyUnicode_FromFormat("%s.%s", tv::kStructNames[spec.s], spec.field));
}

// _get_item_value as the class defines it, every inner call through self.
inline obj item_value(State &st, py::handle self, py::handle item) {
    call_method(self, PYGLUE_NAME("_require_actuator"));
    int idx = item_index(st, item.ptr());
    if (idx == -1) return flt(kNaN);
    if (idx == -2) unsupported_item(item);
    const tv::ItemSpec &spec = tv::kItems[idx];
    switch (spec.rule) {
        case tv::ItemRule::Path: return call_method(self, PYGLUE_NAME("_read_path"), path_of(spec));
        case tv::ItemRule::Flag:
            return call_method(self, PYGLUE_NAME("_bool_to_float"),
                               call_method(self, PYGLUE_NAME("_read_path"), path_of(spec)));
        case tv::ItemRule::Zero: return py::int_(0);
        case tv::ItemRule::Vbus: {
            obj power = call_method(self, PYGLUE_NAME("_read_path"), py::str("motor.m_pwr_dc"));
            obj current = call_method(self, PYGLUE_NAME("_read_path"), py::str("motor.m_i_dc"));
            return pyglue::arithmetic(PyNumber_TrueDivide, power,
                                      call_method(self, PYGLUE_NAME("_safe_divisor"), current));
        }
        case tv::ItemRule::Const25: return flt(25.0);
        case tv::ItemRule::DebugBool:
            return call_method(self, PYGLUE_NAME("_bool_to_float"), call_method(self, PYGLUE_NAME("has_errors")));
        default: return flt(kNaN);
    }
}

inline obj build_snapshot(State &st, py::handle self) {
    obj items = get_attr(self, STATE_NAME("_feedback_items"));
    py::dict out;
    if (!truth(items)) return std::move(out);
    obj it = pyglue::iterate(items);
    for (obj item = pyglue::next_item(it); item; item = pyglue::next_item(it)) {
        obj value = call_method(self, PYGLUE_NAME("_get_item_value"), item);
        pyglue::set_item(out, item, value);  // the item's __hash__ and __eq__ may be the caller's
    }
    return std::move(out);
}

inline bool should_emit(py::handle self) {
    if (get_attr(self, STATE_NAME("_feedback_callback")).is_none()) return false;
    if (!truth(get_attr(self, STATE_NAME("_feedback_items")))) return false;
    obj divider = get_attr(self, STATE_NAME("_feedback_rate_divider"));
    if (!pyglue::compare(divider, py::int_(0), Py_GT)) return false;
    obj count = get_attr(self, STATE_NAME("_simulation_step_count"));
    return !truth(pyglue::arithmetic(PyNumber_Remainder, count, divider));
}

}  // namespace virt
}  // namespace twx
