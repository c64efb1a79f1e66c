// The libraries that the twin runtime loaded itself, as the dynamic loader
// records them, and whether an address lies in one of them. A foreign
// function is called from C as a twin's entry point only while its address
// lies in such a library: any other address (a ctypes callback's thunk, a
// function of the interpreter's own, a relay into Python code) may run
// Python code, or need the GIL released, in the middle of a run of direct
// calls. The record is taken when the runtime loads the library, by the
// path it loaded, never from a handle that a Python object holds (a CDLL's
// `_handle` is an int that any code may set, and the library module's
// `_dll` any handle at all).
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <dlfcn.h>
#if defined(__GLIBC__)
#include <link.h>
#endif

#include <cstddef>

#include "pyglue/interpreter_shared.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

class LoadedLibraries {
  public:
    // Takes this interpreter's records, which every module that loads or
    // calls twins shares: the runtime keeps them, the virtual actuator
    // checks against them. Called when the module is initialised; like the
    // libraries they name, the records are never freed.
    void init() { records_ = static_cast<Records *>(interpreter_shared(kName, make)); }

    // Records the library at `path`, which the runtime has just had loaded;
    // false where the loader holds no library of that path (a replaced
    // loading function loaded something else, or nothing). The runtime's
    // own reference to it is never given back, so the library stays mapped
    // and its record names it for the life of the process (ctypes never
    // unloads a library either). Where the loader does not say which
    // library holds an address (other C libraries), nothing is recorded and
    // no address is trusted.
    bool keep(const char *path) {
#if defined(__GLIBC__)
        void *handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
        if (!handle) return false;
        // glibc's handle is the loader's record of the library, the one
        // dladdr1 gives for an address in it.
        if (holds_record(handle)) {
            dlclose(handle);  // one reference of ours is enough
            return true;
        }
        if (records_->count == records_->room) {
            size_t room = records_->room ? 2 * records_->room : 16;
            auto *grown = static_cast<const void **>(PyMem_RawRealloc(records_->at, room * sizeof(void *)));
            if (!grown) {
                dlclose(handle);
                throw std::bad_alloc();
            }
            records_->at = grown;
            records_->room = room;
        }
        records_->at[records_->count++] = handle;
        return true;
#else
        (void)path;
        return false;
#endif
    }

    // Whether `address` lies in a library recorded here.
    bool holds(const void *address) const {
#if defined(__GLIBC__)
        if (!address) return false;
        Dl_info info;
        struct link_map *lm = nullptr;
        if (!dladdr1(address, &info, reinterpret_cast<void **>(&lm), RTLD_DL_LINKMAP) || !lm) return false;
        return holds_record(lm);
#else
        (void)address;
        return false;
#endif
    }

  private:
    // The name says the layout: modules built with another layout use others.
    static constexpr const char *kName = "twx_api.pyglue.loaded_libraries.v1";
    struct Records {
        size_t count, room;
        const void **at;
    };
    static void *make() { return PyMem_RawCalloc(1, sizeof(Records)); }

    bool holds_record(const void *record) const {
        for (size_t i = 0; i < records_->count; ++i)
            if (records_->at[i] == record) return true;
        return false;
    }

    Records *records_ = nullptr;
};

}  // namespace pyglue
