// Which loaded library an address lies in, as the dynamic loader tells it.
// A foreign function is called from C as a twin's entry point only while its
// address lies in the twin's library: any other address (a ctypes callback's
// thunk, a function of the interpreter's own) may run Python code, or need
// the GIL released, in the middle of a run of direct calls.
#pragma once

#include <dlfcn.h>
#if defined(__GLIBC__)
#include <link.h>
#endif

#include <cstdint>

namespace pyglue __attribute__((visibility("hidden"))) {

// The library that the dlopen handle `handle` (as ctypes keeps it, a Python
// int that any code may have set) names, as address_in_library compares it:
// the loader's own record of the library, which is what glibc hands out as
// the handle. The value is only ever compared with the record the loader
// gives for an address, never followed, so a handle that names nothing
// loaded simply matches no address. Where the loader does not say (other C
// libraries), null: no address is then trusted as a library's.
inline const void *library_of_handle(std::uintptr_t handle) {
#if defined(__GLIBC__)
    return reinterpret_cast<const void *>(handle);
#else
    (void)handle;
    return nullptr;
#endif
}

// Whether `address` lies in the mapping of `library` (from
// library_of_handle): the loader's record of the object holding the address
// is that library's.
inline bool address_in_library(const void *address, const void *library) {
#if defined(__GLIBC__)
    if (!address || !library) return false;
    Dl_info info;
    struct link_map *lm = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void **>(&lm), RTLD_DL_LINKMAP)) return false;
    return lm == library;
#else
    (void)address;
    (void)library;
    return false;
#endif
}

}  // namespace pyglue
