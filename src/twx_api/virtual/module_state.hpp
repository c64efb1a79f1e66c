// What one loaded copy of the virtual actuator's module keeps: its classes,
// ctypes' own types (to recognise plain structures), the class's own members
// (to tell an override from them), the interned names the tick reads, the
// feedback items by member, and the caches of layouts and views. Kept in the
// module object, never in C++ statics, so the module can be loaded under two
// names in one process. Plain data; the module's set-up fills it, holding the
// GIL. Included only by the virtual actuator's module and its headers.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyglue/cpython/dicts.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/ctypes_trusted_calls.hpp"
#include "pyglue/enum_hashes.hpp"
#include "pyglue/lookups.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/virtual/shorthands.hpp"
#include "twx_api/virtual/twin_fields.hpp"
#include "twx_api/virtual/twin_layouts.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

// How the sampler reads the fields of one set of layouts: each field's way
// of reading and its layout entry, the fields read as doubles (most of a
// sample) and the others, and for each double field an earlier one that
// held the same new value when last looked (or -1): a hint checked on every
// use, and always an earlier double field of these layouts.
enum class SampleOp : uint8_t { Real64, Real32, Missing, Flag, Integer };
struct Sampling {
    std::shared_ptr<const StructLayout> lay[tv::kStructCount];
    SampleOp op[tv::kSampleFields] = {};
    const FieldInfo *info[tv::kSampleFields] = {};
    uint8_t double_fields[tv::kSampleFields] = {}, other_fields[tv::kSampleFields] = {};
    int doubles = 0, others = 0;
    int8_t echo[tv::kSampleFields];
    // Whether every field is read from memory or is an optional one the
    // twin lacks (those, which the view's own attributes could supply).
    bool readable = false;
    uint8_t absent[tv::kSampleFields] = {};
    int absents = 0;
    // Where each field lies, for the structures' addresses in `src_mem`
    // (none yet: null): worked out again when they move.
    char *src_mem[tv::kStructCount] = {};
    const char *src[tv::kSampleFields] = {};
    // Counts the changes to the above: a window that another one's
    // preparation (a step run from inside the twin's, of another actuator)
    // has worked it out anew for since is no longer served by it.
    unsigned long generation = 0;
    Sampling() { std::memset(echo, -1, sizeof echo); }
};

// The names that the class's own step, its initialisation, the tick and the
// feedback emission read or write through the instance, besides the methods
// they call (State::Own): a class that holds one of them (a property, a
// slot) has it read through Python, so its ticks take the Python route. The
// code that reads them spells each with STATE_NAME, which does not compile
// for a name missing here.
inline constexpr const char *kStateNames[] = {
    "actuator",           "telemetry_log",          "_setpoint",     "_load_value",
    "_feedback_items",    "_feedback_callback",     "_address",      "_feedback_rate_divider",
    "_simulation_step_count", "_latest_feedback",   "_connected",    "_mode",
    "_enabled"};
constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool is_state_name(const char *name) {
    for (const char *n : kStateNames)
        if (same_text(n, name)) return true;
    return false;
}
#define STATE_NAME(text)                                                                       \
    ([]() -> PyObject * {                                                                      \
        static_assert(::twx::virt::is_state_name(text), text " is read through the instance: " \
                                                             "list it in kStateNames");         \
        return PYGLUE_NAME(text);                                                              \
    }())

// Per loaded copy of this module.
struct State {
    obj module, globals;
    twx::transport::Board *board = nullptr;  // where log calls are marked (dispatch_registrations.hpp)
    obj cls, log_cls, base;
    pyglue::ctypes_fast::Facility fx;  // ctypes' own types and functions, to recognise them
    pyglue::cpython::TextKeys text_keys;  // which dictionaries a look-up cannot run Python code in
    pyglue::cpython::QuietLookup quiet;   // ctypes' tables, read without running a key's __eq__
    pyglue::cpython::NameHints hints;     // where each name was last found in them
    struct Simple {
        obj type;
        Kind kind;
    };
    std::vector<Simple> simple_types;

    // The class's own members, to tell an override from them.
    enum Own {
        kBuildSnapshot, kGetItemValue, kShouldEmit, kEmitCallback, kReadPath, kRequireActuator, kHasErrors,
        kGetDebugFlags, kBoolToFloat, kSafeDivisor, kEnsureInitialized, kOwnCount
    };
    obj own[kOwnCount];
    obj own_names[kOwnCount];
    // What the tick reads and writes on the actuator and on its wrapper: a
    // class that holds one of these names (a property, a slot) reads it
    // through Python, so its ticks take the Python route.
    obj state_names[std::size(kStateNames)];
    obj wrapper_names[5 + tv::kStructCount];
    getbufferproc cdata_getbuffer = nullptr;  // ctypes' own buffer, for its structures and functions
    obj runtime_step;   // ActuatorWrapper.step of the twin runtime as loaded with this module
    obj runtime_apply;  // ActuatorWrapper._apply_optional_inports
    obj runtime_wrapper;
    // The last classes of actuator and wrapper found plain (weak: compared
    // by identity and version tag only).
    std::pair<PyTypeObject *, unsigned int> own_type{nullptr, 0}, wrapper_type{nullptr, 0};
    // The last entry point's class found to call by the C convention.
    std::pair<PyTypeObject *, unsigned int> cdecl_type{nullptr, 0};
    // Entry points found fit for a direct call, with whether their errcheck,
    // restype and argtypes are ctypes' own properties (held weakly).
    pyglue::ctypes_fast::TrustedFunctions trusted;
    // Views into twin libraries' memory, with their addresses (held, so an
    // address is never taken for another object).
    struct View {
        obj view;
        char *mem;
        Py_ssize_t need;
    };
    std::vector<View> views;
    unsigned int log_version = 0;
    Py_ssize_t log_offsets[tv::kLogFields] = {};

    // Feedback items: member -> index into kItems (or -1: NaN by name rule),
    // with the member's hash and the name text it stands for, so snapshots
    // run no Python __hash__ while `item_hashes` holds.
    struct Item {
        int idx;
        Py_hash_t hash;
        obj name;
    };
    std::unordered_map<PyObject *, Item> items;
    pyglue::EnumHashes item_hashes;
    obj items_enum;
    int item_field[std::size(tv::kItems)] = {};

    std::vector<std::shared_ptr<const StructLayout>> layouts;
    size_t layout_hint[tv::kStructCount] = {};  // where each structure's layout was last found
    // How the sampler reads each field, for the layouts it was worked out
    // on (held, so they stay what they were), and the samples taken: worked
    // out once per set of layouts, so a short call learns nothing anew.
    Sampling sampling;
    unsigned long samples = 0;
    obj struct_names[tv::kStructCount];
    obj field_names[tv::kSampleFields];
    obj log_names[tv::kLogFields];
};
using StatePtr = std::shared_ptr<State>;

// Whether `o`'s buffer is ctypes' own, so that taking it runs no Python code.
inline bool same_buffer(const State &st, PyObject *o) {
    PyBufferProcs *b = Py_TYPE(o)->tp_as_buffer;
    return b && b->bf_getbuffer == st.cdata_getbuffer;
}

}  // namespace virt
}  // namespace twx
