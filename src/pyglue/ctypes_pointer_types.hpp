// Handing ctypes' pointer types back once the module that declared them is
// gone (see ctypes_facility.hpp for the direct route this belongs to).
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pyglue/cpython/ctypes_internals.hpp"
#include "pyglue/cpython/gc_hook.hpp"
#include "pyglue/cpython/weakrefs.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/staying_at_exit.hpp"
#include "pyglue/weak_callbacks.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

// ctypes keeps every pointer type it makes in a process-wide table keyed by
// the pointed-to type, so the structure types of each module that declares
// pointers would stay for the life of the process. The ledger remembers,
// weakly, the entries that appear while a module runs, and hands them back at
// the start of each full collection once the module is gone and nothing else
// reaches their pointer types, so that collection frees them.
class PointerTypeLedger {
  public:
    // The table's keys at one moment. They are held until the comparison: a
    // key released meanwhile (by a collection while a module runs) could
    // otherwise be freed and its address taken by a new type.
    struct Keys {
        obj held;
        std::unordered_set<PyObject *> keys;
    };

    PointerTypeLedger() : groups_(std::make_shared<std::vector<Group>>()) {}

    // Hooks the release into the collector.
    void init(const Facility &fx) {
        std::weak_ptr<std::vector<Group>> weak = groups_;
        obj table = fx.pointer_cache;
        obj hook = c_callable("release_pointer_types", [weak, table](PyObject *const *args, Py_ssize_t nargs) {
            auto groups = weak.lock();
            if (!groups || groups->empty() || nargs != 2 || !cpython::full_collection_start(args[0], args[1])) return;
            try {
                release(*groups, table.ptr());
            } catch (...) {
                stay_if_thread_ends();
                // Nothing is released this time; the entries stay for a later collection.
                PyErr_Clear();
            }
        });
        cpython::add_collector_callback(hook);
    }

    Keys keys(const Facility &fx) const {
        Keys known;
        known.held = steal(PyDict_Keys(fx.pointer_cache.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(known.held.ptr()); ++i)
            known.keys.insert(PyList_GET_ITEM(known.held.ptr(), i));
        return known;
    }

    // Remembers the entries that appeared since `before` was taken, while
    // `module` ran.
    void remember(const Facility &fx, py::handle module, const Keys &before) {
        Group added;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(fx.pointer_cache.ptr(), &pos, &k, &v)) {
            if (before.keys.count(k) || !PyType_Check(k) || !PyType_Check(v)) continue;
            obj wk = weak_ref(k, py::none());
            obj wv = wk.is_none() ? obj(py::none()) : weak_ref(v, py::none());
            if (!wv.is_none()) added.entries.emplace_back(std::move(wk), std::move(wv));
        }
        if (added.entries.empty()) return;
        added.module = weak_ref(module.ptr(), py::none());
        if (!added.module.is_none()) groups_->push_back(std::move(added));
    }

  private:
    struct Group {
        obj module;                               // weak reference to the module that ran
        std::vector<std::pair<obj, obj>> entries;  // weak references (pointed-to type, pointer type)
    };
    std::shared_ptr<std::vector<Group>> groups_;

    // The largest object graph examined in one release; a larger one is left
    // for a later collection.
    static constexpr size_t kMaxGraph = size_t(1) << 20;

    static int visit_into(PyObject *o, void *out) {
        static_cast<std::vector<PyObject *> *>(out)->push_back(o);
        return 0;
    }

    static void referents(PyObject *o, std::vector<PyObject *> &out) {
        out.clear();
        traverseproc traverse = Py_TYPE(o)->tp_traverse;
        if (traverse) traverse(o, visit_into, &out);
    }

    // Drops the remembered entries of gone modules whose pointer type nothing
    // but the table reaches. Such an entry can go safely: the pointer type
    // can never be seen again, so a later POINTER() of the same structure
    // type, if that type lives on, makes a new one that no old object is
    // compared with. What reaches a pointer type is found as the collector
    // finds it: within the graph of the remembered types and what they hold
    // (other types and modules left out), references that the graph's own
    // objects and the table account for are internal; an object with any
    // other reference is reached from outside, and so is all it leads to.
    static void release(std::vector<Group> &groups, PyObject *table) {
        std::vector<std::pair<PyObject *, PyObject *>> live;  // borrowed; no code runs until the table is changed
        std::unordered_set<PyObject *> seen;  // an entry remembered twice (modules run on two threads) counts once
        std::vector<Group> kept;
        for (auto &group : groups) {
            if (cpython::weakref_target(group.module.ptr())) {
                kept.push_back(std::move(group));
                continue;
            }
            Group still;
            still.module = std::move(group.module);
            for (auto &e : group.entries) {
                PyObject *t = cpython::weakref_target(e.first.ptr()), *p = cpython::weakref_target(e.second.ptr());
                if (!t || !p) continue;
                PyObject *now = cpython::ctypes_cached_pointer_type(table, t);
                if (now != p) {
                    PyErr_Clear();
                    continue;  // the table no longer holds this entry
                }
                if (seen.insert(t).second) live.emplace_back(t, p);
                still.entries.push_back(std::move(e));
            }
            if (!still.entries.empty()) kept.push_back(std::move(still));
        }
        groups.swap(kept);
        if (live.empty()) return;

        std::unordered_set<PyObject *> roots;
        for (auto &e : live) roots.insert(e.first), roots.insert(e.second);
        std::unordered_map<PyObject *, Py_ssize_t> refs;  // members of the graph -> references from outside it
        std::vector<PyObject *> members, stack(roots.begin(), roots.end()), out;
        while (!stack.empty()) {
            PyObject *o = stack.back();
            stack.pop_back();
            if (refs.count(o)) continue;
            if (!PyObject_IS_GC(o) || PyModule_Check(o) || (PyType_Check(o) && !roots.count(o))) continue;
            if (members.size() >= kMaxGraph) return;
            refs.emplace(o, Py_REFCNT(o));
            members.push_back(o);
            referents(o, out);
            stack.insert(stack.end(), out.begin(), out.end());
        }
        for (PyObject *o : members) {
            referents(o, out);
            for (PyObject *r : out) {
                auto it = refs.find(r);
                if (it != refs.end()) --it->second;
            }
        }
        for (auto &e : live) --refs[e.first], --refs[e.second];  // the table's key and value

        std::unordered_set<PyObject *> reached;
        for (PyObject *o : members)
            if (refs[o] > 0) stack.push_back(o);
        while (!stack.empty()) {
            PyObject *o = stack.back();
            stack.pop_back();
            if (!reached.insert(o).second) continue;
            referents(o, out);
            for (PyObject *r : out)
                if (refs.count(r) && !reached.count(r)) stack.push_back(r);
        }

        std::vector<obj> release;
        for (auto &e : live)
            if (!reached.count(e.second)) release.push_back(py::reinterpret_borrow<obj>(e.first));
        for (auto &t : release) cpython::ctypes_forget_pointer_type(table, t.ptr());
    }
};

}  // namespace ctypes_fast
}  // namespace pyglue
