// One telemetry sample a tick, straight from the twin's memory into the
// log's lists, and the lists' room. Included only by the virtual actuator's
// module. Runs no Python code and writes the lists only inside a window
// (window_checks.hpp), which vouched for them when it was sealed: plain lists
// of the log holding their own storage.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pyglue/cpython/floats.hpp"
#include "pyglue/cpython/list_storage.hpp"
#include "pyglue/released_later.hpp"
#include "twx_api/virtual/telemetry_log.hpp"
#include "twx_api/virtual/twin_layouts.hpp"
#include "twx_api/virtual/window.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

using pyglue::cpython::list_append_reserved;
using pyglue::cpython::list_capacity;
using pyglue::cpython::list_set_capacity;
using pyglue::cpython::list_spare;
using pyglue::cpython::new_float_from_bits;

// Room for more samples in a full list: a fixed chunk of kChunk slots (or
// half the list again, when that is more), or the samples the running call
// is still to take when that is more (up to kChunk), so a controller's
// short calls grow each list as rarely as one long call does, and a long
// call grows it once; just `least` more when that much memory is not there.
// The lists' own growth by an eighth copies a long log over and over, and
// each copy lands in memory the system must hand out anew. A chunk this
// large is one the C library maps rather than carves from its heap (and
// grows by remapping, copying nothing), and a reserved page that no sample
// reaches holds no memory. A short log (a few thousand samples, as a
// test's or a one-off's stays) first grows to kFirst: the chunks begin once
// it has shown itself long. A call cut short by an error gives back what
// it reserved and did not use (trim).
constexpr Py_ssize_t kChunk = 1 << 16, kFirst = 1 << 12;

inline bool grow(PyObject *list, Py_ssize_t least, long long coming) {
    Py_ssize_t n = Py_SIZE(list);
    Py_ssize_t room = std::max<Py_ssize_t>(n < kFirst / 2 ? kFirst - n : std::max<Py_ssize_t>(n / 2, kChunk),
                                           static_cast<Py_ssize_t>(std::min<long long>(coming, kChunk)));
    for (Py_ssize_t r : {room, least})
        if (list_set_capacity(list, n + r)) return true;
    return false;
}

// The samples every list can still take without growing.
inline Py_ssize_t common_room(const Window &w) {
    Py_ssize_t room = PY_SSIZE_T_MAX;
    for (PyObject *l : w.lists) room = std::min(room, list_spare(l));
    return room;
}

// What the sampler needs at the start of a window: where each field lies,
// the float each list ended with (a new value equal to it shares it), and
// the room left in the lists. Nothing else writes to the lists until the
// window ends, so the lists' last values and room are tracked here.
// How each field of the window's layouts is read, worked out when the
// layouts change (with the echoes learnt on them) and kept while they hold.
// The layouts it lets go of are dropped with `dropped`.
inline const Sampling &sampling_for(State &st, const Window &w, pyglue::ReleasedLater &dropped) {
    using Op = SampleOp;
    Sampling &plan = st.sampling;
    if (std::equal(std::begin(w.lay), std::end(w.lay), std::begin(plan.lay))) return plan;
    for (const auto &l : plan.lay)
        if (l) dropped.keep_borrowed(l->type.ptr());
    std::copy(std::begin(w.lay), std::end(w.lay), std::begin(plan.lay));
    std::memset(plan.echo, -1, sizeof plan.echo);
    std::fill(std::begin(plan.src_mem), std::end(plan.src_mem), nullptr);
    plan.doubles = plan.others = plan.absents = 0;
    plan.readable = true;
    for (size_t i = 0; i < tv::kSampleFields; ++i) {
        const FieldInfo &f = field(w, i);
        if (f.kind == Kind::General || (f.kind == Kind::Absent && !tv::kSources[i].optional)) plan.readable = false;
        if (f.kind == Kind::Absent) plan.absent[plan.absents++] = static_cast<uint8_t>(i);
        plan.info[i] = &f;
        plan.op[i] = f.kind == Kind::Double   ? Op::Real64
                     : f.kind == Kind::Float  ? Op::Real32
                     : f.kind == Kind::Absent ? Op::Missing
                     : f.kind == Kind::Bool   ? Op::Flag
                                              : Op::Integer;
        if (plan.op[i] == Op::Real64)
            plan.double_fields[plan.doubles++] = static_cast<uint8_t>(i);
        else
            plan.other_fields[plan.others++] = static_cast<uint8_t>(i);
    }
    return plan;
}

// The lists the samples go to, found through the log as it is now, and the
// sampler's view of them; false when one is not a plain list of the log
// holding its own storage (being sorted, say) or is the feedback item list.
inline bool start_sampling(State &st, Window &w, pyglue::ReleasedLater &dropped) {
    using Op = SampleOp;
    const Sampling &plan = sampling_for(st, w, dropped);
    w.sampling = &plan;
    Sampling &places = st.sampling;  // the plan, which keeps where the fields lay last
    if (!std::equal(std::begin(w.mem), std::end(w.mem), std::begin(places.src_mem))) {
        for (size_t i = 0; i < tv::kSampleFields; ++i) places.src[i] = w.mem[tv::kSources[i].s] + plan.info[i]->off;
        std::copy(std::begin(w.mem), std::end(w.mem), std::begin(places.src_mem));
    }
    w.src = places.src;
    Py_ssize_t room = PY_SSIZE_T_MAX;
    for (size_t i = 0; i < tv::kLogLists; ++i) {
        PyObject *list = log_slot(st, w.log.ptr(), i);
        if (!list || !pyglue::cpython::list_storage_attached(list) || list == w.items.ptr()) return false;
        w.lists[i] = list;
        room = std::min(room, list_spare(list));
        if (i == tv::kSampleFields) break;  // the stamps' list, which no field fills
        Py_ssize_t n = Py_SIZE(list);
        PyObject *last = n ? PyList_GET_ITEM(list, n - 1) : nullptr;
        w.prev_obj[i] = plan.op[i] <= Op::Missing && last && PyFloat_CheckExact(last) ? last : nullptr;
        double d = w.prev_obj[i] ? PyFloat_AS_DOUBLE(last) : 0.0;
        std::memcpy(&w.prev_bits[i], &d, 8);
    }
    // One list under two names takes two values a tick: its room cannot be
    // counted in samples, so every append then checks its list. Asked once
    // per set of list identities (the lists themselves are looked at above).
    if (!st.list_ids_known || std::memcmp(st.list_ids, w.lists, sizeof w.lists) != 0) {
        PyObject *sorted[tv::kLogLists];
        std::copy(std::begin(w.lists), std::end(w.lists), sorted);
        std::sort(std::begin(sorted), std::end(sorted));
        st.list_ids_shared = std::adjacent_find(std::begin(sorted), std::end(sorted)) != std::end(sorted);
        std::memcpy(st.list_ids, w.lists, sizeof w.lists);
        st.list_ids_known = true;
    }
    w.shared_lists = st.list_ids_shared;
    w.room = w.shared_lists ? 0 : room;
    return true;
}

// After Python code may have run (a call into the twin): whether the log is
// still plain and holds the window's lists, each still holding its storage
// (not being sorted), and the room they have now, the lists' sizes being
// whatever that code left. The float each list ended with is shared by the
// next equal value only while it is still the list's last object (the list
// keeps it alive) and, when it is shared, still a float of the bits tracked
// (same_float: the object there may be another one at the same address);
// the others are made anew. Runs no Python code.
inline bool lists_still_hold(const State &st, Window &w) {
    PyObject *log = w.log.ptr();
    if (!log_plain(st, log)) return false;
    Py_ssize_t room = PY_SSIZE_T_MAX;
    for (size_t i = 0; i < tv::kLogLists; ++i) {
        PyObject *list = w.lists[i];  // compared before it is looked into: it may be gone
        if (log_slot(st, log, i) != list || !pyglue::cpython::list_storage_attached(list)) return false;
        room = std::min(room, list_spare(list));
        if (i >= tv::kSampleFields || !w.prev_obj[i]) continue;
        Py_ssize_t n = Py_SIZE(list);
        if (w.sampling->op[i] == SampleOp::Integer || !n || PyList_GET_ITEM(list, n - 1) != w.prev_obj[i])
            w.prev_obj[i] = nullptr;
    }
    w.room = w.shared_lists ? 0 : room;
    return true;
}

// After a call that ended before its last tick: a list keeps no more unused
// room than its own appends would have left it. Python code may have run
// since the window was sealed, so the lists are those the log (which the
// window holds) holds now; one that no longer holds its storage (being
// sorted) is left alone. Runs no Python code.
inline void trim(const State &st, Window &w) {
    if (!w.log || !log_plain(st, w.log.ptr())) return;
    for (size_t i = 0; i < tv::kLogLists; ++i) {
        PyObject *l = log_slot(st, w.log.ptr(), i);
        if (!l || !pyglue::cpython::list_storage_attached(l)) continue;
        Py_ssize_t keep = Py_SIZE(l) + (Py_SIZE(l) >> 3) + 8;
        if (list_capacity(l) > keep) list_set_capacity(l, keep);  // kept as it is when that fails
    }
}

// Grows every list that is out of room; MemoryError, with nothing appended,
// when one cannot take even one more sample.
inline void make_room(Window &w, long long coming) {
    for (PyObject *l : w.lists)
        if (list_spare(l) == 0 && !grow(l, 1, coming)) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
    w.room = common_room(w);
}

// Appends one value to each list, the lists taking the new references. A
// list that must grow and cannot takes back what the others received.
inline void append_checked(Window &w, PyObject *const *values) {
    size_t appended = 0;
    for (; appended < tv::kLogLists; ++appended) {
        PyObject *list = w.lists[appended];
        if (list_spare(list) <= 0 && !grow(list, 1, 1)) break;
        list_append_reserved(list, values[appended]);
    }
    if (appended == tv::kLogLists) return;
    for (size_t k = 0; k < appended; ++k)
        PyList_SetSlice(w.lists[k], PyList_GET_SIZE(w.lists[k]) - 1, PyList_GET_SIZE(w.lists[k]), nullptr);
    for (size_t k = appended; k < tv::kLogLists; ++k) Py_DECREF(values[k]);
    PyErr_NoMemory();
    throw py::error_already_set();
}

// Whether `o` is a float of exactly the bits `b`.
inline bool same_float(PyObject *o, uint64_t b) {
    if (!PyFloat_CheckExact(o)) return false;
    double d = PyFloat_AS_DOUBLE(o);
    uint64_t ob;
    std::memcpy(&ob, &d, 8);
    return ob == b;
}

// The value of field i as its list's next element, or null with the
// interpreter's error set: the fields read as doubles are taken in
// sample_direct's own loop; these are the others.
inline PyObject *other_value(Window &w, size_t i, uint64_t *bits) {
    using Op = SampleOp;
    const Sampling &plan = *w.sampling;
    const char *src = w.src[i];
    uint64_t b = 0;
    switch (plan.op[i]) {
        case Op::Flag: return Py_NewRef(*src ? Py_True : Py_False);
        case Op::Real32: {
            float f;
            std::memcpy(&f, src, 4);
            double d = f;
            std::memcpy(&b, &d, 8);
            break;
        }
        case Op::Missing: std::memcpy(&b, &kNaN, 8); break;
        default: b = integer_bits(*plan.info[i], src); break;  // counters and modes share unchanged ints too
    }
    bits[i] = b;
    if (w.prev_obj[i] && w.prev_bits[i] == b && (plan.op[i] == Op::Integer || same_float(w.prev_obj[i], b)))
        return Py_NewRef(w.prev_obj[i]);
    PyObject *v = plan.op[i] == Op::Integer ? integer_object(*plan.info[i], b) : new_float_from_bits(b);
    if (v) {
        w.prev_obj[i] = v;
        w.prev_bits[i] = b;
    }
    return v;
}

// One sample straight from the twin's memory into the record's lists, with
// `coming` samples (this one included) still to take in the running call.
inline void sample_direct(Window &w, long long coming) {
    if (w.room == 0 && !w.shared_lists) make_room(w, coming);
    const Sampling &plan = *w.sampling;
    PyObject *values[tv::kLogLists] = {};
    uint64_t bits[tv::kSampleFields];
    bool learn = ((*w.samples)++ & 255) == 0;
    Py_ssize_t n = PyList_GET_SIZE(w.lists[2]);
    volatile double product = w.time_step * static_cast<double>(n);  // no fused multiply-add: as Python computes it
    values[64] = PyFloat_FromDouble(product + w.time_start);
    bool ok = values[64] != nullptr;
    // The fields read as doubles, most of a sample, in one tight loop.
    for (int q = 0; ok && q < plan.doubles; ++q) {
        const size_t i = plan.double_fields[q];
        uint64_t b;
        std::memcpy(&b, w.src[i], 8);
        bits[i] = b;
        // A value equal (bit for bit) to the list's previous one shares its
        // float: unchanged signals cost no memory but the slot.
        if (w.prev_bits[i] == b && w.prev_obj[i] && same_float(w.prev_obj[i], b)) {
            values[i] = Py_NewRef(w.prev_obj[i]);
            continue;
        }
        // Twins publish one signal under several names (a position as
        // feedback, measurement and motor angle): a value equal to one made
        // earlier in this sample shares that float too. Which field echoes
        // which is learnt now and then, and tried first.
        int j = w.echo[i];
        if (learn) {
            j = -1;
            for (int r = 0; r < q && j < 0; ++r)
                if (bits[plan.double_fields[r]] == b) j = plan.double_fields[r];
            w.echo[i] = static_cast<int8_t>(j);
        }
        PyObject *v = j >= 0 && bits[j] == b ? Py_NewRef(values[j]) : new_float_from_bits(b);
        if (!v) {
            ok = false;
            break;
        }
        values[i] = w.prev_obj[i] = v;
        w.prev_bits[i] = b;
    }
    for (int q = 0; ok && q < plan.others; ++q) {
        const size_t i = plan.other_fields[q];
        values[i] = other_value(w, i, bits);
        ok = values[i] != nullptr;
    }
    if (!ok) {
        // Nothing appended; the window ends with this error, and its
        // tracked last values with it.
        for (PyObject *v : values) Py_XDECREF(v);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        throw py::error_already_set();
    }
    if (w.shared_lists) return append_checked(w, values);
    for (size_t i = 0; i < tv::kLogLists; ++i) list_append_reserved(w.lists[i], values[i]);
    --w.room;
}

}  // namespace virt
}  // namespace twx
