// Class-private methods (`def __name(self, ...)` in a class body), declared
// once like any other member of a ClassBuilder class.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <string>
#include <utility>

#include "pyglue/callables.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/defs.hpp"
#include "pyglue/output.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The name the compiler stores `__name` under in the class `cls`:
// "_" + the class name without its leading underscores + `__name`.
inline std::string mangled_name(py::handle cls, const char *name) {
    std::string owner = str(cls.attr("__name__"));
    return "_" + owner.substr(owner.find_first_not_of('_')) + name;
}

// A method named `__name` as written (its __name__, and the class's qualified
// name before it), stored under the mangled name, as a class statement stores
// it. `params` without self, as for ClassBuilder::def.
template <typename F>
inline void private_def(ClassBuilder &b, const char *name, const char *params, const char *ret, const char *doc,
                        F &&body) {
    py::object cls = b.cls();
    std::string with_self = *params ? std::string("self, ") + params : "self";
    py::object fn = def_in_front(cls.attr("__module__"), str(cls.attr("__qualname__")) + "." + name, name, with_self,
                                 ret, doc, py::dict(), Annotations::Evaluated, make_body(std::forward<F>(body)));
    py::setattr(cls, mangled_name(cls, name).c_str(), fn);
}

}  // namespace pyglue
