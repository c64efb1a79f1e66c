// One telemetry sample a tick, straight from the twin's memory into the
// log's lists. Included only by the virtual actuator's module. Runs no
// Python code and writes the lists only inside a window (window_checks.hpp),
// each the list the log holds at the moment of the append, checked there and
// then: a plain list holding its own storage. Python code run by a call into
// the twin may have changed any of them since the last sample, and nothing
// the sampler keeps between two samples is about the lists.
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
    ++plan.generation;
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

// What the sampler needs at the start of a window: where each field lies.
// False when a list the log holds is not a plain list holding its own
// storage (being sorted, say) or is the feedback item list: such ticks go
// through Python from the start. The sampler checks each list again as it
// appends to it.
inline bool start_sampling(State &st, Window &w, pyglue::ReleasedLater &dropped) {
    const Sampling &plan = sampling_for(st, w, dropped);
    w.sampling = &plan;
    Sampling &places = st.sampling;  // the plan, which keeps where the fields lay last
    if (!std::equal(std::begin(w.mem), std::end(w.mem), std::begin(places.src_mem))) {
        for (size_t i = 0; i < tv::kSampleFields; ++i) places.src[i] = w.mem[tv::kSources[i].s] + plan.info[i]->off;
        std::copy(std::begin(w.mem), std::end(w.mem), std::begin(places.src_mem));
        ++places.generation;
    }
    w.src = places.src;
    w.sampling_generation = places.generation;
    // The items that are a field's float as a sample appends it, by this
    // view (which the window uses only while it is still the one taken).
    for (auto &p : w.plan) {
        int f = p.idx >= 0 ? st.item_field[p.idx] : -1;
        p.sampled = f >= 0 && tv::kItems[p.idx].rule == tv::ItemRule::Path && plan.op[f] == SampleOp::Real64 ? f : -1;
    }
    for (size_t i = 0; i < tv::kLogLists; ++i) {
        PyObject *list = log_slot(st, w.log.ptr(), i);
        if (!list || !pyglue::cpython::list_storage_attached(list) || list == w.items.ptr()) return false;
    }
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

// Whether `o` is a float of exactly the bits `b`.
inline bool same_float(PyObject *o, uint64_t b) {
    if (!PyFloat_CheckExact(o)) return false;
    double d = PyFloat_AS_DOUBLE(o);
    uint64_t ob;
    std::memcpy(&ob, &d, 8);
    return ob == b;
}

// How a sample went: appended to every list, or to none because a list the
// log holds now cannot take it directly (the tick's rest then goes through
// Python), or to none with the interpreter's error set (no memory).
enum class Sampled { Done, NotPlain, Failed };

// The log's lists as one sample reaches them: under each name, the list the
// log holds at the moment of the append, checked then, and the appends made
// so far, to take back when one cannot be made.
class Sink {
  public:
    Sink(const State &st, const Window &w, long long coming)
        : log_(w.log.ptr()), offsets_(st.log_offsets), items_(w.items.ptr()), coming_(coming) {}

    // The list the log holds under name `i` now, ready to take one more item
    // without Python code: an exact list (not the feedback item list) with
    // room in an item array of its own, grown first when full (by the room
    // policy above, or just one item). Null with `how` set where it cannot
    // be.
    PyObject *ready(size_t i, Sampled &how) {
        PyObject *list = pyglue::cpython::slot_at(log_, offsets_[i]);
        if (list && PyList_CheckExact(list) && list != items_ && pyglue::cpython::list_room_for_one(list))
            return list;
        return ready_to_grow(list, how);
    }

    // Appends `v` (a new reference, which the list takes) to `list`, which
    // ready() has just given.
    void append(PyObject *list, PyObject *v) {
        list_append_reserved(list, v);
        appended_[count_++] = list;
    }

    // Takes back every append made, the last first (a list under two names
    // took two); what they held runs no Python code when it goes (floats,
    // ints, bools).
    void take_back() {
        while (count_) {
            PyObject *list = appended_[--count_];
            Py_ssize_t n = Py_SIZE(list) - 1;
            PyObject *v = PyList_GET_ITEM(list, n);
            Py_SET_SIZE(list, n);
            Py_DECREF(v);
        }
    }

  private:
    __attribute__((noinline)) PyObject *ready_to_grow(PyObject *list, Sampled &how) {
        if (!list || !pyglue::cpython::list_storage_attached(list) || list == items_) {
            how = Sampled::NotPlain;  // not a plain list, or one being sorted
            return nullptr;
        }
        if (grow(list, 1, coming_)) return list;
        PyErr_NoMemory();
        how = Sampled::Failed;
        return nullptr;
    }

    PyObject *log_;
    const Py_ssize_t *offsets_;
    PyObject *items_;
    long long coming_;
    size_t count_ = 0;
    PyObject *appended_[tv::kLogLists];
};

// The list's last item where it is a float of exactly the bits `b`: a new
// value equal (bit for bit) to the list's previous one shares it, so
// unchanged signals cost no memory but the slot. The list holds the float.
inline PyObject *same_last_float(PyObject *list, uint64_t b) {
    Py_ssize_t n = Py_SIZE(list);
    PyObject *last = n ? PyList_GET_ITEM(list, n - 1) : nullptr;
    return last && same_float(last, b) ? last : nullptr;
}

// The value of field i (not read as a double) as the next element of
// `list`, or null with the interpreter's error set.
inline PyObject *other_value(Window &w, size_t i, PyObject *list) {
    using Op = SampleOp;
    const Sampling &plan = *w.sampling;
    const char *src = w.src[i];
    uint64_t b = 0;
    switch (plan.op[i]) {
        case Op::Flag: return Py_NewRef(*src ? Py_True : Py_False);
        case Op::Integer: return integer_object(*plan.info[i], integer_bits(*plan.info[i], src));
        case Op::Real32: {
            float f;
            std::memcpy(&f, src, 4);
            double d = f;
            std::memcpy(&b, &d, 8);
            break;
        }
        default: std::memcpy(&b, &kNaN, 8); break;  // Missing
    }
    PyObject *last = same_last_float(list, b);
    return last ? Py_NewRef(last) : new_float_from_bits(b);
}

// One sample straight from the twin's memory into the log's lists, with
// `coming` samples (this one included) still to take in the running call:
// every list the log holds now takes its value, or none does.
inline Sampled sample_direct(const State &st, Window &w, long long coming) {
    w.fresh = false;
    const Sampling &plan = *w.sampling;
    const char *const *src = w.src;
    int8_t *echo = w.echo;
    Sampled how = Sampled::Done;
    Sink sink(st, w, coming);
    PyObject **values = w.sampled;  // the floats appended, for the snapshot too
    uint64_t bits[tv::kSampleFields];
    bool learn = ((*w.samples)++ & 255) == 0;
    // The stamp from the samples taken, counted as the log's _append counts
    // them: the length of T_fb's list before anything is appended.
    PyObject *counted = log_slot(st, w.log.ptr(), 2);
    if (!counted || !PyList_CheckExact(counted)) return Sampled::NotPlain;
    Py_ssize_t n = PyList_GET_SIZE(counted);
    // The fields read as doubles, most of a sample, in one tight loop.
    for (int q = 0; q < plan.doubles; ++q) {
        const size_t i = plan.double_fields[q];
        PyObject *list = sink.ready(i, how);
        if (!list) break;
        uint64_t b;
        std::memcpy(&b, src[i], 8);
        bits[i] = b;
        PyObject *v = same_last_float(list, b);
        if (v) {
            Py_INCREF(v);
        } else {
            // Twins publish one signal under several names (a position as
            // feedback, measurement and motor angle): a value equal to one
            // made earlier in this sample shares that float too. Which field
            // echoes which is learnt now and then, and tried first.
            int j = echo[i];
            if (learn) {
                j = -1;
                for (int r = 0; r < q && j < 0; ++r)
                    if (bits[plan.double_fields[r]] == b) j = plan.double_fields[r];
                echo[i] = static_cast<int8_t>(j);
            }
            v = j >= 0 && bits[j] == b ? Py_NewRef(values[j]) : new_float_from_bits(b);
            if (!v) {
                how = Sampled::Failed;
                break;
            }
        }
        values[i] = v;
        sink.append(list, v);
    }
    for (int q = 0; how == Sampled::Done && q < plan.others; ++q) {
        const size_t i = plan.other_fields[q];
        PyObject *list = sink.ready(i, how);
        if (!list) break;
        PyObject *v = other_value(w, i, list);
        if (!v) {
            how = Sampled::Failed;
            break;
        }
        sink.append(list, v);
    }
    if (how == Sampled::Done) {
        PyObject *list = sink.ready(tv::kSampleFields, how);
        volatile double product = w.time_step * static_cast<double>(n);  // no fused multiply-add: as Python computes it
        PyObject *stamp = list ? PyFloat_FromDouble(product + w.time_start) : nullptr;
        if (stamp) sink.append(list, stamp);
        else if (list) how = Sampled::Failed;
    }
    if (how == Sampled::Done) {
        w.fresh = true;
        return how;
    }
    // Nothing stays appended: the tick goes on through Python, or the
    // window ends with this error.
    sink.take_back();
    if (how == Sampled::Failed && !PyErr_Occurred()) PyErr_NoMemory();
    return how;
}

}  // namespace virt
}  // namespace twx
