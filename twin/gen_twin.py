#!/usr/bin/env python3
"""Generate the twin's C header, per-model parameters, ctypes bindings and
the actuator catalogue from the field table.

    gen_twin.py header    --out dt_model.h [variant options]
    gen_twin.py params    --model YL40 --out dt_params.h
    gen_twin.py bindings  --model YL40 --target Intel_x8664Linux64 --out x.py [variant options]
    gen_twin.py catalogue --out actuators_library.yaml --reldir DIR --key KEY=TARGET ...

Variant options (header and bindings must be given the same ones):
    --omit STRUCT.FIELD   leave an optional field out (repeatable)
    --no-filter           no Filter global
    --step SECONDS        compiled simulation step (default 5e-05)
    --no-step-export      the library exports no get_sim_time_step_s
    --step-lib-only       exported by the library but not declared in the bindings
    --lib-name NAME       library file name the bindings load (default lib<model>_<target>.so)

Only the standard library is used: this runs inside isolated build environments.
"""

import argparse
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import twin_fields as tf  # noqa: E402
import twin_models as tm  # noqa: E402

C_TYPES = {"f64": "double", "bool": "_Bool", "i32": "int32_t", "u64": "uint64_t"}
CTYPES_TYPES = {"f64": "ctypes.c_double", "bool": "ctypes.c_bool", "i32": "ctypes.c_int32",
                "u64": "ctypes.c_uint64"}
DEFAULT_STEP_S = 5e-05
GENERATOR_VERSION = "0.1.0"


def build_id():
    h = hashlib.sha1()
    for name in ("twin_fields.py", "twin_models.py", "dt_sim.c", "gen_twin.py"):
        path = os.path.join(HERE, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()[:12]


def structs(args):
    """The structures of this variant, optional fields filtered."""
    omit = set(args.omit or [])
    unknown = omit - {"%s.%s" % k for k in tf.OPTIONAL_FIELDS}
    if unknown:
        raise SystemExit("only optional fields can be omitted: %s" % ", ".join(sorted(unknown)))
    out = []
    table = list(tf.STRUCTS) + ([] if args.no_filter else [tf.FILTER])
    for s in table:
        fields = [f for f in s.fields if "%s.%s" % (s.attr, f.name) not in omit]
        out.append(s._replace(fields=fields))
    return out


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def gen_header(args):
    ss = structs(args)
    lines = [
        "/* Generated from twin_fields.py; do not edit. */",
        "#ifndef DT_MODEL_H",
        "#define DT_MODEL_H",
        "#include <stdbool.h>",
        "#include <stdint.h>",
        "",
        "#define DT_STEP_S (%r)" % float(args.step),
        "#define DT_EXPORT_STEP %d" % (0 if args.no_step_export else 1),
        "#define DT_HAS_FILTER %d" % (0 if args.no_filter else 1),
    ]
    present = {(s.attr, f.name) for s in ss for f in s.fields}
    for attr, name in sorted(tf.OPTIONAL_FIELDS):
        lines.append("#define DT_HAS_%s_%s %d" % (attr, name, 1 if (attr, name) in present else 0))
    lines.append("")
    for s in ss:
        lines.append("/* %s */" % s.doc)
        lines.append("typedef struct {")
        for f in s.fields:
            lines.append("    %s %s; /* %s */" % (C_TYPES[f.kind], f.name, f.doc))
        lines.append("} %s;" % s.ctype)
        lines.append("")
    for ctype, fields in tf.WORK_RECORDS:
        lines.append("typedef struct {")
        for name, kind in fields:
            lines.append("    %s %s;" % (C_TYPES[kind], name))
        lines.append("} %s;" % ctype)
        lines.append("")
    lines += [
        "typedef struct {",
        "    const char *errorStatus;",
        "    B_DT_T *blockIO;",
        "    DW_DT_T *dwork;",
        "    PrevZCX_DT_T *prevZCSigState;",
        "} RT_MODEL_DT_T;",
        "",
        "/* Static initialisers of the exported structures. */",
    ]
    for s in ss:
        init = ", ".join("%s" % f.default for f in s.fields)
        lines.append("#define %s_INIT { %s }" % (s.cvar.upper(), init))
    lines += ["", "#endif", ""]
    write(args.out, "\n".join(lines))


def gen_params(args):
    d = tm.derived(args.model)
    lines = ["/* Generated from twin_models.py for %s; do not edit. */" % args.model,
             "#ifndef DT_PARAMS_H", "#define DT_PARAMS_H"]
    for k, v in d.items():
        lines.append("#define DTP_%s (%r)" % (k, float(v)))
    lines.append('#define DT_MOTOR_MODEL_TEXT "%s"' % args.model)
    lines.append('#define DT_BUILD_TEXT "twx-twin-sim %s build %s"' % (GENERATOR_VERSION, build_id()))
    lines += ["#endif", ""]
    write(args.out, "\n".join(lines))


def gen_bindings(args):
    ss = structs(args)
    lib_name = args.lib_name or "lib%s_%s.so" % (args.model, args.target)
    o = [
        '"""ctypes bindings of the %s twin (%s).' % (args.model, args.target or "custom"),
        "",
        "Generated from twin_fields.py; do not edit.",
        '"""',
        "",
        "import ctypes",
        "import os",
        "",
        "_LIB_NAME = %r" % lib_name,
        "_dll = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIB_NAME),",
        "                   mode=ctypes.RTLD_LOCAL)",
        "",
    ]
    for s in ss:
        o.append("")
        o.append("class %s(ctypes.Structure):" % s.ctype)
        o.append('    """%s"""' % s.doc)
        o.append("    _fields_ = [")
        for f in s.fields:
            o.append("        (%r, %s),  # %s" % (f.name, CTYPES_TYPES[f.kind], f.doc))
        o.append("    ]")
        o.append("")
    for ctype, fields in tf.WORK_RECORDS:
        o.append("")
        o.append("class %s(ctypes.Structure):" % ctype)
        o.append("    _fields_ = [")
        for name, kind in fields:
            o.append("        (%r, %s)," % (name, CTYPES_TYPES[kind]))
        o.append("    ]")
        o.append("")
    o += [
        "",
        "class RT_MODEL_DT_T(ctypes.Structure):",
        "    _fields_ = [",
        "        ('errorStatus', ctypes.c_char_p),",
        "        ('blockIO', ctypes.POINTER(B_DT_T)),",
        "        ('dwork', ctypes.POINTER(DW_DT_T)),",
        "        ('prevZCSigState', ctypes.POINTER(PrevZCX_DT_T)),",
        "    ]",
        "",
        "",
    ]
    for fn in ("DT_initialize", "DT_step", "DT_terminate"):
        o += ["%s = _dll.%s" % (fn, fn),
              "%s.argtypes = [ctypes.POINTER(RT_MODEL_DT_T)]" % fn,
              "%s.restype = None" % fn, ""]
    for s in ss:
        if s.getter is None:
            continue
        o += ["%s = _dll.%s" % (s.getter, s.getter),
              "%s.argtypes = []" % s.getter,
              "%s.restype = ctypes.POINTER(%s)" % (s.getter, s.ctype), ""]
    if not args.no_step_export and not args.step_lib_only:
        o += ["get_sim_time_step_s = _dll.get_sim_time_step_s",
              "get_sim_time_step_s.argtypes = []",
              "get_sim_time_step_s.restype = ctypes.c_double", ""]
    if not args.no_filter:
        o += ["Filter = Filter_type.in_dll(_dll, 'Filter')", ""]
    write(args.out, "\n".join(o))


# ------------------------------------------------------------------ catalogue

def _yaml_float(v):
    # YAML 1.1 readers take "5e-05" for text: the mantissa needs its dot.
    if v != v:
        return ".nan"
    if v in (float("inf"), float("-inf")):
        return ".inf" if v > 0 else "-.inf"
    text = repr(v)
    mantissa, e, exponent = text.partition("e")
    if e and "." not in mantissa:
        text = mantissa + ".0e" + exponent
    return text


def _yaml_scalar(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return _yaml_float(v)
    if isinstance(v, int):
        return str(v)
    s = str(v)
    return "'" + s.replace("'", "''") + "'"


def _yaml(obj, indent=0):
    pad = "  " * indent
    out = []
    for k, v in obj.items():
        if isinstance(v, dict) and not v:
            out.append("%s%s: {}" % (pad, k))
        elif isinstance(v, dict):
            out.append("%s%s:" % (pad, k))
            out.extend(_yaml(v, indent + 1))
        elif isinstance(v, list):
            out.append("%s%s: [%s]" % (pad, k, ", ".join(_yaml_scalar(x) for x in v)))
        else:
            out.append("%s%s: %s" % (pad, k, _yaml_scalar(v)))
    return out


def gen_catalogue(args):
    key_targets = [kt.split("=", 1) for kt in args.key]
    entries = {}
    for model in tm.MODEL_ORDER:
        files = {}
        for key, target in key_targets:
            files[key] = ("%s/lib%s_%s.so" % (args.reldir, model, target),
                          "%s/bindings_%s_%s.py" % (args.reldir, model, target))
        entries[model] = tm.catalogue_entry(model, files)
    text = ["# Actuator catalogue: ratings, limits, simulation settings and the",
            "# digital-twin files of every model per platform key.  Twin paths are",
            "# relative to the data/ directory, the grandparent of this file's folder.",
            "# Generated from twin/twin_models.py; do not edit."]
    text += _yaml({"actuators": entries})
    write(args.out, "\n".join(text) + "\n")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("what", choices=["header", "params", "bindings", "catalogue"])
    p.add_argument("--out", required=True)
    p.add_argument("--model")
    p.add_argument("--target", default="")
    p.add_argument("--omit", action="append")
    p.add_argument("--no-filter", action="store_true")
    p.add_argument("--step", type=float, default=DEFAULT_STEP_S)
    p.add_argument("--no-step-export", action="store_true")
    p.add_argument("--step-lib-only", action="store_true")
    p.add_argument("--lib-name")
    p.add_argument("--reldir", default="assets/actuators/digital_twin_libs_bindings")
    p.add_argument("--key", action="append", default=[])
    args = p.parse_args(argv)
    {"header": gen_header, "params": gen_params, "bindings": gen_bindings,
     "catalogue": gen_catalogue}[args.what](args)


if __name__ == "__main__":
    main()
