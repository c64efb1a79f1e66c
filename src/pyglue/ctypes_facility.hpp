// The direct route to ctypes: calling a foreign function with a new pointer
// to a structure, and reading or writing a structure's fields, from C, while
// every object involved is still one that ctypes made and nothing was
// replaced or overridden; anything else is left to the interpreter's own
// calls. This file holds the ctypes objects the route's checks compare with;
// beside it: ctypes_struct_fields.hpp (where fields lie),
// ctypes_trusted_calls.hpp (which foreign functions may be called directly)
// and ctypes_pointer_types.hpp (handing ctypes' pointer types back).
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/ctypes_internals.hpp"
#include "pyglue/cpython/descriptors.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

// The ctypes objects the checks compare with, taken when the module is
// loaded and never looked up again: a name of ctypes' that code replaces
// later changes nothing the checks trust.
struct Facility {
    obj module;            // ctypes
    obj cfuncptr_type;     // base of foreign functions
    obj simplecdata_type;  // base of c_double and the other simple types
    obj struct_meta;       // type(ctypes.Structure)
    obj cfield_type;       // type of a structure field descriptor
    obj c_double;
    obj c_void_p;
    obj pointer_cache;  // the pointer type POINTER made, per pointed-to type
    obj ctypes_dict;    // ctypes.__dict__, to see whether `pointer` was replaced
    obj pointer_fn;     // ctypes.pointer as imported
    obj cdecl_flag;     // the flags of a plain cdecl function (ctypes._FUNCFLAG_CDECL)
    obj n_pointer, n_errcheck, n_restype, n_argtypes, n_setattr;
    PyTypeObject *pointer_base = nullptr;                        // base of the classes POINTER makes
    PyObject *pointer_meta = nullptr;                            // its metaclass
    PyGetSetDef *funcptr_props[3] = {nullptr, nullptr, nullptr};  // errcheck, restype, argtypes
    Py_ssize_t field_type_offset = -1;   // where a field descriptor keeps its type
    PyTypeObject *cdata_base = nullptr;  // _CData, base of every ctypes data object
    bool data_layout_known = false;      // its objects' heads read as cpython::CDataHead
    Py_ssize_t converters_offset = -1;   // where a foreign function keeps its converters,
    Py_ssize_t paramflags_offset = -1;   // and its parameter flags,
    Py_ssize_t restype_offset = -1;      // the result type set on it,
    Py_ssize_t errcheck_offset = -1;     // and its result check
    // ctypes' own `from_param` of the classes POINTER makes and of c_void_p,
    // as converters hold them.
    PyCFunction pointer_from_param = nullptr, void_p_from_param = nullptr;

    void init() {
        module = py::module_::import("ctypes");
        cfuncptr_type = cpython::ctypes_function_base(module);
        simplecdata_type = cpython::ctypes_simple_base(module);
        struct_meta = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(module.attr("Structure").ptr()));
        c_double = module.attr("c_double");
        c_void_p = module.attr("c_void_p");
        pointer_cache = cpython::ctypes_pointer_type_table(module);
        ctypes_dict = module.attr("__dict__");
        pointer_fn = module.attr("pointer");
        n_pointer = steal(PyUnicode_InternFromString("pointer"));
        n_errcheck = steal(PyUnicode_InternFromString("errcheck"));
        n_restype = steal(PyUnicode_InternFromString("restype"));
        n_argtypes = steal(PyUnicode_InternFromString("argtypes"));
        n_setattr = steal(PyUnicode_InternFromString("__setattr__"));
        obj base = cpython::ctypes_pointer_base(module);
        pointer_base = (PyTypeObject *)base.ptr();  // kept alive by the ctypes module
        pointer_meta = (PyObject *)Py_TYPE(base.ptr());
        py::dict ns;
        ns["_fields_"] = py::list(py::make_tuple(py::make_tuple("x", c_double), py::make_tuple("y", c_void_p)));
        obj probe = struct_meta("_probe", py::make_tuple(module.attr("Structure")), ns);
        obj probe_fields = probe.attr("__dict__");
        cfield_type = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(probe_fields["x"].ptr()));
        field_type_offset = cpython::ctypes_field_type_offset(probe_fields["x"].ptr(), c_double.ptr(),
                                                              probe_fields["y"].ptr(), c_void_p.ptr());
        PyObject *names[3] = {n_errcheck.ptr(), n_restype.ptr(), n_argtypes.ptr()};
        PyObject *own = cpython::type_dict((PyTypeObject *)cfuncptr_type.ptr());
        for (int i = 0; i < 3; ++i) {
            PyObject *d = own ? PyDict_GetItemWithError(own, names[i]) : nullptr;
            if (d) funcptr_props[i] = cpython::getset_def(d);
        }
        cdecl_flag = cpython::ctypes_cdecl_flag(module);
        cdata_base = ((PyTypeObject *)module.attr("Structure").ptr())->tp_base;
        data_layout_known = cdata_base && cpython::ctypes_data_layout_known(cdata_base);
        // ctypes' own converters, from classes made here that no code has
        // touched, and where a function keeps the ones its argtypes made.
        obj pointer_probe = py::reinterpret_borrow<obj>(pointer_meta)(
            "LP_probe", py::make_tuple(py::reinterpret_borrow<obj>((PyObject *)pointer_base)),
            py::dict(py::arg("_type_") = probe));
        ns = py::dict();
        ns["_type_"] = "P";
        obj void_p_probe = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(c_void_p.ptr()))(
            "c_void_p_probe", py::make_tuple(simplecdata_type), ns);
        pointer_from_param = own_function(pointer_probe.attr("from_param"));
        void_p_from_param = own_function(void_p_probe.attr("from_param"));
        ns = py::dict();
        ns["_flags_"] = module.attr("_FUNCFLAG_CDECL");
        ns["_restype_"] = py::none();
        ns["_argtypes_"] = py::make_tuple(c_void_p);
        obj func_class = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(cfuncptr_type.ptr()))(
            "func_probe", py::make_tuple(cfuncptr_type), ns);
        obj paramflags = py::make_tuple(py::make_tuple(1, "x"));
        obj func_probe = func_class(py::make_tuple("Py_IsInitialized", module.attr("pythonapi")), paramflags);
        obj argtypes = py::make_tuple(c_void_p);
        func_probe.attr("argtypes") = argtypes;
        if (data_layout_known && PyObject_TypeCheck(func_probe.ptr(), (PyTypeObject *)cfuncptr_type.ptr())) {
            Py_ssize_t at = cpython::ctypes_function_field_offset(func_probe.ptr(), argtypes.ptr());
            PyObject *conv = at > 0 ? cpython::ctypes_function_field(func_probe.ptr(), at - sizeof(PyObject *)) : nullptr;
            if (conv && PyTuple_CheckExact(conv) && PyTuple_GET_SIZE(conv) == 1 &&
                own_function(borrow_obj(PyTuple_GET_ITEM(conv, 0))) == void_p_from_param)
                converters_offset = at - static_cast<Py_ssize_t>(sizeof(PyObject *));
            paramflags_offset = cpython::ctypes_function_field_offset(func_probe.ptr(), paramflags.ptr());
            // Values that nothing else in the object holds: a simple type as
            // the result type, a function of ctypes' as the check.
            obj restype = module.attr("c_wchar"), errcheck = module.attr("sizeof");
            func_probe.attr("restype") = restype;
            func_probe.attr("errcheck") = errcheck;
            restype_offset = cpython::ctypes_function_field_offset(func_probe.ptr(), restype.ptr());
            errcheck_offset = cpython::ctypes_function_field_offset(func_probe.ptr(), errcheck.ptr());
        }
    }

    // The ctypes type of a field descriptor of cfield_type, as ctypes made
    // it; null where that cannot be read.
    PyObject *field_type(PyObject *field) const {
        return field_type_offset > 0 ? cpython::ctypes_field_type(field, field_type_offset) : nullptr;
    }

    // Whether `o` is a ctypes data object whose head may be read.
    bool data_object(PyObject *o) const { return data_layout_known && PyObject_TypeCheck(o, cdata_base); }

    // The C function behind a bound builtin method, or null.
    static PyCFunction own_function(const obj &method) {
        return PyCFunction_Check(method.ptr()) ? PyCFunction_GET_FUNCTION(method.ptr()) : nullptr;
    }

  private:
    static obj borrow_obj(PyObject *o) { return py::reinterpret_borrow<obj>(o); }
};

// Raw memory of a ctypes object, where ctypes itself takes it (not through
// a buffer that a subclass may provide), or null. Asked for at every use:
// `ctypes.resize` moves the memory of an object that owns it.
inline char *memory(const Facility &fx, PyObject *o, Py_ssize_t need) {
    return fx.data_object(o) ? cpython::ctypes_data_memory(o, need) : nullptr;
}

// Whether a ctypes object owns its memory, as ctypes.resize sees it: 1 or 0;
// -1 for an object that is none of ctypes'.
inline int owns_memory(const Facility &fx, PyObject *o) {
    return fx.data_object(o) ? cpython::ctypes_owns_memory(o) : -1;
}

}  // namespace ctypes_fast
}  // namespace pyglue
