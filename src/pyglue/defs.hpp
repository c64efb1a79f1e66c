// Python defs standing in front of C++ bodies: the interpreter binds the
// arguments, and the function has the face of one written in Python.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pyglue/callables.hpp"

#include "pyglue/lookups.hpp"
#include "pyglue/output.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The def itself, compiled with the compiler `flags` given (and only those,
// when `own_flags`), in a namespace of its own holding the builtins, the
// body as __impl and `scope_names`.
inline py::object compile_def(py::handle module_name, const std::string &qualname, const char *name,
                              const char *params, const char *call, const char *ret, py::handle impl, py::handle doc,
                              py::dict scope_names, int flags, bool own_flags) {
    std::string src = std::string("def ") + name + "(" + params + ")" + (ret ? std::string(" -> ") + ret : "") +
                      ":\n    return __impl(" + call + ")\n";
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__impl"] = impl;
    for (auto item : scope_names) scope[item.first] = item.second;
    py::object filename = py::str("<" + str(module_name) + ">");
    py::object compile = module_attr("builtins", "compile");
    py::object code = own_flags ? compile(src, filename, "exec", flags, true) : compile(src, filename, "exec");
    module_attr("builtins", "exec")(code, scope);
    py::object fn = scope[name];
    fn.attr("__module__") = module_name;
    fn.attr("__qualname__") = qualname;
    fn.attr("__doc__") = doc;
    return fn;
}

// Puts a Python def in front of a C++ body: the interpreter binds the
// arguments (with its own messages for wrong calls), and the function has the
// signature, annotations, qualified name and docstring of one written in
// Python. `params` holds the parameters (with annotations and defaults),
// `call` the arguments passed on to `impl`, `ret` the result annotation (or
// null); names in `scope_names` are visible to the defaults when the function
// is made.
inline py::object python_def(py::handle module, const std::string &qualname, const char *name, const char *params,
                             const char *call, const char *ret, py::handle impl, py::handle doc,
                             py::dict scope_names = py::dict()) {
    return compile_def(py::object(module.attr("__name__")), qualname, name, params, call, ret, impl, doc, scope_names, 0, false);
}

// ------------------------------------------------ one declaration per member

// A parameter list as a def writes it ("address: int, logger=None"), parsed
// once when the module is initialised: the def's face is made from the text,
// and its call list and the fast form's binding from the names.
struct Params {
    std::vector<std::string> names;  // every parameter in order; *args and **kwargs by their names
    Py_ssize_t required = 0;         // leading parameters without a default
    bool plain = true;               // positional-or-keyword parameters only

    explicit Params(const std::string &text) {
        bool defaults_begun = false;
        for (const std::string &piece : split_top_level(text)) {
            if (piece == "*" || piece == "/") {
                plain = false;
                continue;
            }
            size_t at = piece.find_first_not_of('*');
            if (at > 0) plain = false;
            size_t end = at;
            while (end < piece.size() && (std::isalnum(static_cast<unsigned char>(piece[end])) || piece[end] == '_'))
                ++end;
            if (end == at) throw std::invalid_argument("bad parameter list: " + text);
            names.push_back(piece.substr(at, end - at));
            if (at == 0 && !defaults_begun && !has_top_level(piece, '='))
                ++required;
            else if (at == 0)
                defaults_begun = true;
        }
    }
    // What the def passes on: every parameter by its name, positionally
    // (*args as its tuple, **kwargs as its dict).
    std::string call() const {
        std::string out;
        for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
        return out;
    }

  private:
    // Where `wanted` first stands from `from` on outside brackets and quotes
    // (npos if nowhere).
    static size_t find_top_level(const std::string &text, char wanted, size_t from = 0) {
        int depth = 0;
        char quote = 0;
        for (size_t i = from; i < text.size(); ++i) {
            char c = text[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                --depth;
            } else if (c == wanted && depth == 0) {
                return i;
            }
        }
        return std::string::npos;
    }
    static bool has_top_level(const std::string &piece, char wanted) {
        return find_top_level(piece, wanted) != std::string::npos;
    }
    // The pieces between the top-level commas, trimmed; empty ones dropped.
    static std::vector<std::string> split_top_level(const std::string &text) {
        std::vector<std::string> pieces;
        for (size_t start = 0; start <= text.size();) {
            size_t end = find_top_level(text, ',', start);
            if (end == std::string::npos) end = text.size();
            std::string cur = text.substr(start, end - start);
            size_t b = cur.find_first_not_of(" \n"), e = cur.find_last_not_of(" \n");
            if (b != std::string::npos) pieces.push_back(cur.substr(b, e - b + 1));
            start = end + 1;
        }
        return pieces;
    }
};

// A result annotation as declared: "-> int" (or "int"); null or "" for none.
inline const char *result_annotation(const char *ret) {
    if (!ret) return nullptr;
    while (*ret == ' ' || *ret == '-' || *ret == '>') ++ret;
    return *ret ? ret : nullptr;
}

inline py::object doc_text(const char *doc) { return doc ? py::object(py::str(doc)) : py::object(py::none()); }

// How a def's annotations are kept: evaluated when the def is made (the
// default), or as their text, as under `from __future__ import annotations`.
enum class Annotations { Evaluated, Text };

inline int annotation_flags(Annotations how) {
    // CO_FUTURE_ANNOTATIONS: the compiler keeps each annotation as its text.
    return how == Annotations::Text ? 0x1000000 : 0;
}

// The def `name(params) -> ret` in front of `body`, which takes every
// parameter positionally; `body` must take as many as `params` names.
inline py::object def_in_front(py::handle module_name, const std::string &qualname, const char *name,
                               const std::string &params, const char *ret, const char *doc, py::dict scope,
                               Annotations how, std::unique_ptr<Body> body) {
    Params p(params);
    if (static_cast<Py_ssize_t>(p.names.size()) != body->count)
        throw std::logic_error(qualname + ": the body takes " + std::to_string(body->count) +
                               " parameters, the declaration names " + std::to_string(p.names.size()));
    return compile_def(module_name, qualname, name, params.c_str(), p.call().c_str(), result_annotation(ret),
                       c_function(std::move(body)), doc_text(doc), scope, annotation_flags(how), true);
}

// Module-level functions, each declared once: its name, its parameters as a
// def writes them, its result annotation, its docstring and its C++ body.
//     pyglue::Functions fns(m);
//     fns.def("build_qzx_identifier", "source: int, destination: int", "-> int", nullptr,
//             [](py::object source, py::object destination) { ... });
class Functions {
  public:
    explicit Functions(py::module_ module, py::dict scope = py::dict(), Annotations how = Annotations::Evaluated)
        : module_(std::move(module)), scope_(std::move(scope)), how_(how) {}

    // The function, made and returned (for wrapping before it is stored).
    template <typename F>
    py::object make(const char *name, const char *params, const char *ret, const char *doc, F &&body) const {
        return def_in_front(module_.attr("__name__"), name, name, params, ret, doc, scope_, how_,
                            make_body(std::forward<F>(body)));
    }
    // The function, made and stored in the module under its name.
    template <typename F>
    py::object def(const char *name, const char *params, const char *ret, const char *doc, F &&body) const {
        py::object fn = make(name, params, ret, doc, std::forward<F>(body));
        module_.attr(name) = fn;
        return fn;
    }

  private:
    py::module_ module_;
    py::dict scope_;
    Annotations how_;
};

}  // namespace pyglue
