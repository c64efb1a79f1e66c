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
// int that any code may have set) names, or null when it names none of the
// objects loaded now. The handle is only compared, never followed, until it
// is found among them. Where the loader does not say (other C libraries),
// always null: no address is then trusted as a library's.
inline const void *library_of_handle(std::uintptr_t handle) {
#if defined(__GLIBC__)
    if (!handle) return nullptr;
    void *main = dlopen(nullptr, RTLD_LAZY);
    struct link_map *lm = nullptr;
    if (!main || dlinfo(main, RTLD_DI_LINKMAP, &lm) != 0) lm = nullptr;
    while (lm && lm->l_prev) lm = lm->l_prev;
    const void *found = nullptr;
    for (; lm && !found; lm = lm->l_next)
        if (reinterpret_cast<std::uintptr_t>(lm) == handle) found = lm;
    if (main) dlclose(main);
    return found;
#else
    (void)handle;
    return nullptr;
#endif
}

// Whether `address` lies in the mapping of `library` (from
// library_of_handle).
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
