// Facts learnt about a few recently seen classes, each good while the class's
// version tag is the one it was learnt under.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <utility>
#include <vector>

#include "pyglue/cpython/type_version.hpp"
#include "pyglue/weak_callbacks.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

// Classes are held weakly: when one dies, its weak reference's callback
// empties the entry before the memory is freed, so an entry never matches a
// new class at the same address and a look-up compares plain pointers.
template <typename Info>
class TypeCache {
  public:
    TypeCache() = default;
    TypeCache(const TypeCache &) = delete;
    TypeCache &operator=(const TypeCache &) = delete;

    // Made with the interpreter running (the callback is a Python object).
    void init() {
        auto weak = anchor_.weak();
        forget_ = c_callable("forget_type", [weak](PyObject *const *args, Py_ssize_t nargs) {
            auto self = weak.lock();
            if (!self || nargs != 1) return;
            for (auto &s : (*self)->slots_)
                if (s.ref.ptr() == args[0]) s.type = nullptr;
        });
    }

    // The entry for `t`, or null; `fresh` tells whether it still holds.
    Info *find(PyTypeObject *t, bool &fresh) {
        for (auto &s : slots_)
            if (s.type == (PyObject *)t) {
                fresh = cpython::same_type_version(t, s.version);
                return &s.info;
            }
        fresh = false;
        return nullptr;
    }

    // Keeps `info` for `t` in place of `stale` (its entry from `find`), else
    // in a free place or that of a class that died, else in place of the
    // oldest of eight. Null, and nothing kept, for a class without a valid
    // version tag or that takes no weak reference.
    Info *store(PyTypeObject *t, Info info, Info *stale) {
        unsigned int version = cpython::type_version(t);
        if (!version) return nullptr;
        Slot fresh;
        fresh.ref = weak_ref((PyObject *)t, forget_);
        if (fresh.ref.is_none()) return nullptr;
        fresh.type = (PyObject *)t;
        fresh.version = version;
        fresh.info = std::move(info);
        Slot *slot = nullptr;
        for (auto &s : slots_)
            if (stale && &s.info == stale) slot = &s;
        if (!slot && slots_.size() < 8) {
            slots_.push_back(std::move(fresh));
            return &slots_.back().info;
        }
        for (auto &s : slots_)
            if (!slot && !s.type) slot = &s;
        if (!slot) {
            slot = &slots_[next_];
            next_ = (next_ + 1) % slots_.size();
        }
        *slot = std::move(fresh);
        return &slot->info;
    }

  private:
    struct Slot {
        PyObject *type = nullptr;  // borrowed; null once the class died
        pybind11::object ref;      // weak reference to `type`
        unsigned int version = 0;
        Info info;
    };
    std::vector<Slot> slots_;
    size_t next_ = 0;
    pybind11::object forget_;
    Anchor<TypeCache> anchor_{this};
};

}  // namespace pyglue
