// A few checks for the core's own tests, so that they need nothing beyond a
// C++ compiler. A failed check reports the expression and both values and
// lets the case go on; a case runs in a group, and ctest runs each group.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace check {

struct Case {
    const char *group;
    const char *name;
    void (*fn)();
};

inline std::vector<Case> &registry() {
    static std::vector<Case> cases;
    return cases;
}

struct Register {
    Register(const char *group, const char *name, void (*fn)()) { registry().push_back(Case{group, name, fn}); }
};

inline int &failures() {
    static int n = 0;
    return n;
}

inline void fail(const char *file, int line, const std::string &what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: failed: %s\n", file, line, what.c_str());
}

// Text of a value in a failure report: integers also in hex, byte vectors
// as hex bytes, strings quoted.
template <typename T>
std::string show(const T &v) {
    std::ostringstream out;
    if constexpr (std::is_same_v<T, bool>) {
        out << (v ? "true" : "false");
    } else if constexpr (std::is_enum_v<T>) {
        out << "enum " << static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<T>) {
        out << static_cast<long long>(v) << " (0x" << std::hex << std::uppercase << static_cast<unsigned long long>(v)
            << ")";
    } else if constexpr (std::is_same_v<T, std::string>) {
        out << '"' << v << '"';
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        out << '[';
        char buf[4];
        for (size_t i = 0; i < v.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%02X", unsigned(v[i]));
            out << (i ? " " : "") << buf;
        }
        out << ']';
    } else if constexpr (std::is_convertible_v<T, const char *>) {
        const char *s = v;
        if (s) out << '"' << s << '"';
        else out << "null";
    } else {
        out << v;
    }
    return out.str();
}

}  // namespace check

#define CHECK_CONCAT_(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT_(a, b)

#define TEST_CASE(group, name)                                                   \
    static void name();                                                          \
    static const check::Register CHECK_CONCAT(name, _registered)(group, #name, name); \
    static void name()

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) check::fail(__FILE__, __LINE__, "CHECK(" #cond ")");        \
    } while (0)

#define CHECK_EQ(actual, expected)                                                                          \
    do {                                                                                                    \
        const auto &check_a_ = (actual);                                                                    \
        const auto &check_e_ = (expected);                                                                  \
        if (!(check_a_ == check_e_))                                                                        \
            check::fail(__FILE__, __LINE__,                                                                 \
                        std::string(#actual " == " #expected ": got ") + check::show(check_a_) + ", want " + \
                            check::show(check_e_));                                                         \
    } while (0)
