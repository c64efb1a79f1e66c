// The direct route's window: what a run of ticks that runs no Python code
// may rely on (the twin's memory and step entry point, the log's lists, the
// feedback plan, the sampler's view). Included only by the virtual
// actuator's module; window_checks.hpp fills a window, log_sampler.hpp
// samples into it.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "pyglue/cpython/dicts.hpp"
#include "twx_api/virtual/layout_cache.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/shorthands.hpp"
#include "twx_api/virtual/twin_layouts.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

// What the direct route holds for a run of ticks. Every call into the twin
// may run Python code (a twin of the user's may call back into it), so after
// each one the window is checked against what the objects hold now
// (still_holds): the values a tick takes (setpoint, load, count, ...) are
// read again, everything else must be what it was, or the rest of the tick
// goes through Python and the window ends. Other points where Python code
// may run (a store a dict watcher sees, a feedback callback, a signal
// handler, another thread's turn) end the window: the next one is prepared
// afresh. A window owns a reference to every object it reads raw or compares
// by identity, so Python code run meanwhile cannot free them under it and
// put another in their place.
struct Window {
    obj actuator, log, setpoint, load, callback, items;
    obj dict, wdict, lib;  // the actuator's and the wrapper's dictionaries, the library module
    // Their values as the window last read them (split tables only): while
    // they hold, nothing the window read from them changed.
    pyglue::cpython::SplitPrint own_print, wrapper_print;
    obj count_obj, divider_obj, latest, time_step_obj, time_start_obj;
    bool latest_ours = false;  // whether `latest` is a snapshot this window made
    // The classes the window's facts were learnt on, as (class, version tag).
    std::pair<PyTypeObject *, unsigned int> own_type{nullptr, 0}, wrapper_type{nullptr, 0}, func_type{nullptr, 0};
    obj model_type, converters, pointer_type;  // what ctypes would call the entry point with, held
    int optional_of[3] = {-1, -1, -1};         // each optional in-port's place among optional_value
    obj views[tv::kStructCount];
    char *mem[tv::kStructCount] = {};
    char *fixed[tv::kStructCount] = {};  // the addresses of views that cannot move, as prepare found them
    LayoutPtr lay[tv::kStructCount];
    double time_step = 0, time_start = 0;
    long long count = 0, divider = 0;
    struct Planned {
        obj item;  // held: Python code run while a snapshot is stored may empty the item list
        int idx;
        Py_hash_t hash;
        PyObject *name;  // borrowed from the module's state
        // The field whose float the item is, as the sample appends it (a
        // field read as it is, laid out as a double), or -1.
        int sampled = -1;
    };
    std::vector<Planned> plan;
    // The twin's step entry point called directly, with the in-port
    // values the wrapper's step would write (or null: call that step).
    void (*dt_step)(void *) = nullptr;
    void *model = nullptr;
    obj keep_func, keep_model;
    obj shadows[3];  // the optional in-port values the wrapper's step would write (null where absent)
    double ref_value = 0, load_value = 0;
    int optional_count = 0;
    Py_ssize_t optional_off[3] = {};
    double optional_value[3] = {};
    Py_ssize_t ref_off = 0, load_off = 0;
    // For each sample field, an earlier one that held the same new value
    // when last looked (or -1); and the samples taken: the module's own,
    // counted across windows.
    int8_t *echo = nullptr;
    unsigned long *samples = nullptr;
    // The sampler's view (start_sampling): how each field is read (the
    // module's plan for the window's layouts, which stays as it is while no
    // Python code runs) and each field's place. The lists are found through
    // the log at each append.
    const Sampling *sampling = nullptr;
    const char *const *src = nullptr;  // where each field lies
    unsigned long sampling_generation = 0;  // of the view as the window took it
    // The float each double field's list took in the sample just taken
    // (borrowed: the list holds it), while `fresh` says so: from a sample
    // that every list took until the tick's snapshot is stored, a stretch
    // in which no Python code runs. Not read otherwise.
    PyObject *sampled[tv::kSampleFields];
    bool fresh = false;
    // Whether a step of the preparation may have run Python code since its
    // reads began (prepare() then starts over).
    bool unsettled = false;
    explicit Window(State &st) : echo(st.sampling.echo), samples(&st.samples) {}
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
};

// Field i of the sample, as the window's layouts lay it out.
inline const FieldInfo &field(const Window &w, size_t i) {
    tv::StructId s = tv::kSources[i].s;
    return w.lay[s]->fields[i - tv::kStructBegin[s]];
}

}  // namespace virt
}  // namespace twx
