// Running ticks: windows of direct ticks (window_checks.hpp, log_sampler.hpp)
// while nothing is overridden, one tick through Python otherwise, with the
// count, the latest snapshot and the feedback callback at the rate set.
// Included only by the virtual actuator's module. Python code runs between
// windows (stores, callbacks, signal handlers, other threads' turns), never
// inside one.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "pyglue/arguments.hpp"
#include "pyglue/number_arguments.hpp"
#include "pyglue/dropping.hpp"
#include "pyglue/released_later.hpp"
#include "pyglue/cpython/dicts.hpp"
#include "pyglue/cpython/ints.hpp"
#include "pyglue/enum_hashes.hpp"
#include "pyglue/python_calls.hpp"
#include "pyglue/turns.hpp"
#include "twx_api/virtual/item_map.hpp"
#include "twx_api/virtual/log_sampler.hpp"
#include "twx_api/virtual/window_checks.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

using pyglue::as_optional_int;
using pyglue::set_attr;

inline double item_real(const State &st, const Window &w, int idx) {
    const tv::ItemSpec &spec = tv::kItems[idx];
    switch (spec.rule) {
        case tv::ItemRule::Path: {
            size_t i = static_cast<size_t>(st.item_field[idx]);
            return read_real(field(w, i), w.mem[tv::kSources[i].s]);
        }
        case tv::ItemRule::Flag: {
            size_t i = static_cast<size_t>(st.item_field[idx]);
            return read_real(field(w, i), w.mem[tv::kSources[i].s]) != 0.0 ? 1.0 : 0.0;
        }
        case tv::ItemRule::Vbus: {
            int p = tv::field_index(tv::kMotor, "m_pwr_dc"), c = tv::field_index(tv::kMotor, "m_i_dc");
            double power = read_real(field(w, p), w.mem[tv::kMotor]);
            double current = read_real(field(w, c), w.mem[tv::kMotor]);
            return power / (current == 0.0 ? 1.0 : current);
        }
        case tv::ItemRule::Const25: return 25.0;
        case tv::ItemRule::DebugBool:
            for (size_t i = tv::kStructBegin[tv::kDebug]; i < tv::kStructBegin[tv::kDebug + 1]; ++i)
                if (read_real(field(w, i), w.mem[tv::kDebug]) != 0.0) return 1.0;
            return 0.0;
        default: return kNaN;
    }
}

// The float the sample just taken appended for planned item `p` (its
// list holds it), where the item is that field's value as it is (the same
// value; a float's identity says nothing) and `fresh` (the tick's sample
// taken, and no Python code run since); else null.
inline PyObject *sampled_float(const Window &w, const Window::Planned &p, bool fresh) {
    return fresh && p.sampled >= 0 ? w.sampled[p.sampled] : nullptr;
}

// A new value of planned item `p` for the tick just sampled, read from the
// twin's memory.
inline obj item_object(const State &st, const Window &w, const Window::Planned &p) {
    if (p.idx < 0) return flt(kNaN);
    if (tv::kItems[p.idx].rule == tv::ItemRule::Zero) return obj(py::int_(0));
    return flt(item_real(st, w, p.idx));
}

// The snapshot of the tick just sampled, as _build_feedback_snapshot
// makes it for the window's items; `quiet` is cleared where making it may
// have run Python code (an item's own __hash__). The collector is held off
// while it is made (a collection then waits for a later allocation). Every
// value is held before anything runs.
inline obj snapshot_of(State &st, const Window &w, bool fresh, bool &quiet) {
    std::vector<obj> values;
    if (!w.plan.empty()) values.reserve(w.plan.size());
    for (auto &p : w.plan) {
        PyObject *v = sampled_float(w, p, fresh);
        values.push_back(v ? borrow(v) : item_object(st, w, p));
    }
    int collecting = PyGC_Disable();
    PyObject *made = PyDict_New();
    if (collecting) PyGC_Enable();
    py::dict out = steal<py::dict>(made);
    bool known_hash = !w.plan.empty() && st.item_hashes.hold();
    for (size_t k = 0; k < w.plan.size(); ++k) {
        const Window::Planned &p = w.plan[k];
        int r;
        if (known_hash && pyglue::EnumHashes::same_name(p.item.ptr(), p.name)) {
            r = pyglue::cpython::insert_known_hash(out.ptr(), p.item.ptr(), values[k].ptr(), p.hash);
        } else {
            quiet = false;
            r = PyDict_SetItem(out.ptr(), p.item.ptr(), values[k].ptr());
            known_hash = st.item_hashes.hold();  // the item's __hash__ may have changed the class
        }
        if (r < 0) throw py::error_already_set();
    }
    return std::move(out);
}

// The values made for one refill of a snapshot, held until it is done:
// only as many as were made are let go of (floats and ints: nothing runs).
class Made {
  public:
    static constexpr size_t kMost = 64;
    Made() = default;
    Made(const Made &) = delete;
    Made &operator=(const Made &) = delete;
    ~Made() {
        while (n_) Py_DECREF(made_[--n_]);
    }
    PyObject *keep(obj v) { return made_[n_++] = v.release().ptr(); }

  private:
    PyObject *made_[kMost];
    size_t n_ = 0;
};

// Whether letting go of `snapshot` (one this window made, which Python code
// run by a call into the twin may have changed since) runs no Python code:
// another holder keeps it, or it holds only the planned items' exact floats
// and ints.
inline bool drops_quietly(const Window &w, PyObject *snapshot) {
    if (Py_REFCNT(snapshot) > 1) return true;
    if (!PyDict_CheckExact(snapshot)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(snapshot, &pos, &key, &value)) {
        if (!PyFloat_CheckExact(value) && !PyLong_CheckExact(value)) return false;
        if (std::none_of(w.plan.begin(), w.plan.end(), [key](const Window::Planned &p) { return p.item.ptr() == key; }))
            return false;
    }
    return true;
}

// Stores the count and the snapshot of the tick just sampled, as the tick's
// steps 3 and 4 would, so that Python code run by the next call into the
// twin finds them. Without items the snapshot is an empty dict: one already
// in place stays. False where the stores may have run Python code (a dict
// watcher, after which the snapshot is made through Python; an item's own
// __hash__): the window then ends. What the stores
// replace is the window's own (still_holds saw it): the count, an exact
// int, runs nothing when it goes; a snapshot that holds what may run Python
// code when let go of (Python code run by a call into the twin may have put
// it there) goes at once and ends the window, as the class's store lets go
// of it; one that was in place before the window's first and runs nothing
// goes once the window is over. `replaced` tells whether a value of the
// instance's dictionary is now another object.
inline bool store_tick(State &st, py::handle self, Window &w, pyglue::ReleasedLater &dropped, bool &replaced) {
    // The sample's floats serve this store only: taken off before anything
    // else is done.
    const bool fresh = std::exchange(w.fresh, false);
    bool quiet = !pyglue::cpython::dict_watched(w.dict.ptr());
    // The count the dictionary holds (still_holds has just found it there,
    // and no Python code ran since), where only the dictionary and the
    // window hold it: the new count written into it is a store no code can
    // tell from a new int's (no other reference to the old one exists to
    // see it change). No watcher is told of it, so only where none watches.
    replaced = !(quiet && pyglue::cpython::set_int_in_place(w.count_obj.ptr(), w.count, 2));
    if (replaced) {
        obj count = steal(PyLong_FromLongLong(w.count));
        // Into the instance's dictionary, as the class's attribute store puts
        // it there: the class holds no attribute of that name (still_holds
        // saw it unchanged since that was learnt).
        if (PyDict_SetItem(w.dict.ptr(), STATE_NAME("_simulation_step_count"), count.ptr()) < 0)
            throw py::error_already_set();
        w.count_obj = std::move(count);  // the count replaced: an exact int
    }
    if (!quiet) {
        // A watcher ran, and may have changed anything the window read: the
        // snapshot as the class makes it, and the window ends.
        set_attr(self, STATE_NAME("_latest_feedback"), call_method(self, PYGLUE_NAME("_build_feedback_snapshot")));
        return false;
    }
    PyObject *latest = w.latest.ptr();
    // A snapshot of this window's that only the actuator holds (and no
    // watcher sees it replaced) is kept, filled anew in place: nothing can
    // tell it from a new one. With no items, the empty one stays as it is.
    const bool only_ours = w.latest_ours && quiet && Py_REFCNT(latest) == 2;
    if (only_ours && w.plan.empty() && PyDict_CheckExact(latest) && PyDict_GET_SIZE(latest) == 0) return quiet;
    if (only_ours && w.plan.size() <= Made::kMost) {
        PyObject *keys[Made::kMost], *values[Made::kMost];
        Made made;
        size_t n = w.plan.size();
        // Every value in hand before the refill drops the old ones: the
        // sample's floats held by their lists, the others made here.
        for (size_t k = 0; k < n; ++k) {
            const Window::Planned &p = w.plan[k];
            keys[k] = p.item.ptr();
            PyObject *v = sampled_float(w, p, fresh);
            values[k] = v ? v : made.keep(item_object(st, w, p));
        }
        if (pyglue::cpython::refill_values(latest, keys, values, static_cast<Py_ssize_t>(n))) return quiet;
    }
    replaced = true;
    obj snapshot = snapshot_of(st, w, fresh, quiet);
    if (quiet) {
        // Into the instance's dictionary, as the count: the class's store
        // would look the name up in the class first, and a miss of the type
        // cache there compares a key of another kind by its __eq__.
        if (PyDict_SetItem(w.dict.ptr(), STATE_NAME("_latest_feedback"), snapshot.ptr()) < 0)
            throw py::error_already_set();
    } else {
        set_attr(self, STATE_NAME("_latest_feedback"), snapshot);  // an item's __hash__ may have changed anything
    }
    obj old = std::exchange(w.latest, std::move(snapshot));
    const bool ours = std::exchange(w.latest_ours, true);
    if (!drops_quietly(w, old.ptr())) {
        // Python code put there what may run Python code when let go of: it
        // goes now, as the class's store lets go of it, and the window ends.
        pyglue::drop(old.release().ptr());
        quiet = false;
    } else if (!ours) {
        dropped.keep(old.release().ptr());
    }
    return quiet;
}

// _emit_callback(callback, address, payload) as the class defines it.
inline void emit_callback(py::handle callback, py::handle address, py::handle payload) {
    obj addr = as_optional_int(address, "address");
    pyglue::exact_dict(payload, "payload");
    if (callback.is_none()) return;
    PyObject *args[2] = {addr.ptr(), payload.ptr()};
    // What the callback returns is let go of here, where the program's end
    // may find this thread in its finaliser.
    pyglue::drop_result(pyglue::vectorcall(callback.ptr(), args, 2, nullptr));
}

// What follows the twin's step in a tick, every call going through its
// object: `actuator` is the wrapper the tick stepped.
inline void tick_rest_general(py::handle self, py::handle actuator) {
    call_method(get_attr(self, STATE_NAME("telemetry_log")), PYGLUE_NAME("_append"), actuator);
    obj count = get_attr(self, STATE_NAME("_simulation_step_count"));
    set_attr(self, STATE_NAME("_simulation_step_count"), pyglue::arithmetic(PyNumber_Add, count, py::int_(1)));
    set_attr(self, STATE_NAME("_latest_feedback"), call_method(self, PYGLUE_NAME("_build_feedback_snapshot")));
    if (truth(call_method(self, PYGLUE_NAME("_should_emit_feedback")))) {
        obj callback = get_attr(self, STATE_NAME("_feedback_callback"));
        obj address = get_attr(self, STATE_NAME("_address"));
        obj payload = copy_dict(get_attr(self, STATE_NAME("_latest_feedback")));
        PyObject *eargs[4] = {self.ptr(), callback.ptr(), address.ptr(), payload.ptr()};
        pyglue::drop_result(
            pyglue::vectorcall_method(PYGLUE_NAME("_emit_callback"), eargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    }
}

// One tick with every call going through its object: the route whenever
// anything the tick touches was overridden or replaced.
inline void tick_general(py::handle self) {
    obj actuator = get_attr(self, STATE_NAME("actuator"));
    obj setpoint = get_attr(self, STATE_NAME("_setpoint"));
    obj load = get_attr(self, STATE_NAME("_load_value"));
    PyObject *args[3] = {actuator.ptr(), setpoint.ptr(), load.ptr()};
    steal(pyglue::vectorcall_method(PYGLUE_NAME("step"), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    tick_rest_general(self, actuator);
}

// The feedback step of a tick (5), every attribute read now and each of the
// class's operations called through the instance when it is overridden or
// patched: how the direct route ends a tick whose count and snapshot it has
// just stored, after which any Python code may have run.
inline void emit_if_due(State &st, py::handle self) {
    bool due = is_own(st, self.ptr(), State::kShouldEmit)
                   ? should_emit(self)
                   : truth(call_method(self, PYGLUE_NAME("_should_emit_feedback")));
    if (!due) return;
    obj callback = get_attr(self, STATE_NAME("_feedback_callback"));
    obj address = get_attr(self, STATE_NAME("_address"));
    obj payload = copy_dict(get_attr(self, STATE_NAME("_latest_feedback")));
    if (is_own(st, self.ptr(), State::kEmitCallback)) return emit_callback(callback, address, payload);
    PyObject *eargs[4] = {self.ptr(), callback.ptr(), address.ptr(), payload.ptr()};
    pyglue::drop_result(
        pyglue::vectorcall_method(PYGLUE_NAME("_emit_callback"), eargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET));
}

// Runs `steps` ticks. Returns after the last one; errors propagate with what
// the failing tick had done left in place.
inline void run_ticks(State &st, py::handle self, long long steps) {
    long long done = 0;
    pyglue::Turns turns(steps);  // signal handlers and other threads, between two windows
    // A preparation that may have run Python code after its reads began is
    // made again, a few times at most; a fresh window each time, so that what
    // the last one held is let go of before anything is read anew.
    constexpr int kPreparations = 3;
    while (done < steps) {
        pyglue::ReleasedLater dropped;  // what the preparation let go of: released once the window is over
        std::optional<Window> prepared;
        Prepared how = Prepared::Again;
        for (int k = 0; how == Prepared::Again && k < kPreparations; ++k)
            how = prepare(st, self.ptr(), prepared.emplace(st), dropped);
        Window &w = *prepared;
        if (how != Prepared::Direct) {
            tick_general(self);
            ++done;
            if (turns.due()) turns.take();
            continue;
        }
        try {
            for (;;) {
                // The call may run Python code: it finds the count, snapshot
                // and samples of the ticks before in place, and what it
                // changes is what the rest of the tick and the next use.
                step_twin(w);
                // The rest of the tick goes through Python where the window
                // no longer holds, or a list the log holds now cannot take
                // its sample directly (nothing is appended then).
                const Sampled sampled =
                    still_holds(st, self.ptr(), w) ? sample_direct(st, w, steps - done) : Sampled::NotPlain;
                if (sampled == Sampled::Failed) throw py::error_already_set();
                if (sampled == Sampled::NotPlain) {
                    tick_rest_general(self, w.actuator);
                    ++done;
                    if (turns.due()) turns.take();
                    break;
                }
                ++w.count;  // below LLONG_MAX: the window ends when it reaches it
                ++done;
                bool replaced = true;
                const bool quiet = store_tick(st, self, w, dropped, replaced);
                if (replaced) w.own_print.take(w.dict.ptr(), st.text_keys.layout_ok());  // what the stores put there
                const bool due = !w.callback.is_none() && !w.plan.empty() && w.divider > 0 && w.count % w.divider == 0;
                // A signal handler and another thread run Python code: they
                // see the count and snapshot so far, and whatever they change
                // is read anew.
                const bool turn = turns.due();
                if (quiet && !due && !turn && done < steps && w.count < LLONG_MAX) continue;
                emit_if_due(st, self);
                if (turn) turns.take();
                break;
            }
        } catch (py::error_already_set &) {
            // The count and snapshot of every tick that completed are in place.
            if (done < steps) trim(st, w);
            throw;
        }
    }
}

}  // namespace virt
}  // namespace twx
