"""Stand-in twins for tests.

- bundled_twin(model): the library and bindings the package build installed.
- build_twin(...): a variant compiled from the same field table and
  simulation source (optional fields left out, no filter, another step time,
  a zero step time, no step-time export), cached for the test session.
- relay(callback): another library whose DT_step calls back into Python.
- build_twin(step_hook=True): the twin itself, its DT_step calling a hook
  after each step (set_step_hook), as a co-simulation's twin would.
- PlainTwin: a twin driven through plain ctypes, without the runtime module,
  with a C loop for long runs.

Everything is compiled with the system C compiler into one temporary
directory per session.
"""

import atexit
import ctypes
import importlib.util
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from collections import namedtuple

import twx_api

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TWIN_SRC = os.path.join(REPO, "twin")
PACKAGE_DIR = os.path.dirname(os.path.abspath(twx_api.__file__))
PROJECT_ROOT = os.path.dirname(PACKAGE_DIR)
ACTUATORS_DIR = os.path.join(PROJECT_ROOT, "data", "assets", "actuators")
BUNDLED_BINDINGS_DIR = os.path.join(ACTUATORS_DIR, "digital_twin_libs_bindings")
CATALOGUE = os.path.join(ACTUATORS_DIR, "actuators_library.yaml")

MODELS = ["YL40", "YL50", "ZQ70", "ZQ80", "ZQ30", "ZQ50", "ZQ20", "YL10", "YL30"]
DEFAULT_STEP_S = 5e-05

TwinFiles = namedtuple("TwinFiles", "library bindings root")

_cache_dir = None
_built = {}
_stepper = None


def host_target():
    """The artifact target this machine's twins are named for."""
    machine = platform.machine().lower()
    if "arm" in machine or "aarch64" in machine:
        return "ARMCompatible_ARM64bitLP64"
    return "Intel_x8664Linux64"


def bundled_twin(model="YL40"):
    """TwinFiles of a model's twin as the package build laid it out."""
    target = host_target()
    lib = os.path.join(BUNDLED_BINDINGS_DIR, "lib%s_%s.so" % (model, target))
    bnd = os.path.join(BUNDLED_BINDINGS_DIR, "bindings_%s_%s.py" % (model, target))
    if not (os.path.exists(lib) and os.path.exists(bnd)):
        raise FileNotFoundError("bundled twin of %s not built: %s" % (model, lib))
    return TwinFiles(lib, bnd, BUNDLED_BINDINGS_DIR)


def _cache():
    global _cache_dir
    if _cache_dir is None:
        _cache_dir = tempfile.mkdtemp(prefix="twx-twins-")
        atexit.register(shutil.rmtree, _cache_dir, True)
    return _cache_dir


def _run(cmd):
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError("command failed: %s\n%s%s" % (" ".join(cmd), res.stdout, res.stderr))


def _cc_shared(args):
    """Build a shared library with the system C compiler."""
    _run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC"] + args)


def build_twin(model="YL40", *, omit=(), no_filter=False, step=DEFAULT_STEP_S,
               step_export="both", target=None, step_hook=False):
    """Compile a twin variant; returns TwinFiles (cached per variant).

    omit: optional fields to leave out, as "struct.field" ("inp.ref_impedance_spd").
    no_filter: no Filter global.
    step: compiled step time in seconds (0.0 makes a twin that reports a zero step).
    step_export: "both" (library export and bindings declaration), "lib"
        (library only: found through the library handle) or "none" (the
        runtime's default step applies; then step should be the default).
    target: artifact target in the file names (default: this machine's).
    step_hook: DT_step calls, after each step, the function of one pointer
        (the model) last given to the library's set_step_hook (none at first).
    """
    if step_export not in ("both", "lib", "none"):
        raise ValueError("step_export must be 'both', 'lib' or 'none'")
    target = target or host_target()
    key = (model, tuple(sorted(omit)), bool(no_filter), float(step), step_export, target, bool(step_hook))
    if key in _built:
        return _built[key]
    root = os.path.join(_cache(), "v%d" % len(_built))
    gen = os.path.join(root, "gen")
    os.makedirs(gen)
    variant = []
    for field in sorted(omit):
        variant += ["--omit", field]
    if no_filter:
        variant.append("--no-filter")
    variant += ["--step", repr(float(step))]
    if step_export == "none":
        variant.append("--no-step-export")
    elif step_export == "lib":
        variant.append("--step-lib-only")
    g = [sys.executable, os.path.join(TWIN_SRC, "gen_twin.py")]
    _run(g + ["header", "--out", os.path.join(gen, "dt_model.h")] + variant)
    _run(g + ["params", "--model", model, "--out", os.path.join(gen, "dt_params.h")])
    lib = os.path.join(root, "lib%s_%s.so" % (model, target))
    bnd = os.path.join(root, "bindings_%s_%s.py" % (model, target))
    _run(g + ["bindings", "--model", model, "--target", target, "--out", bnd] + variant)
    sources = [os.path.join(TWIN_SRC, "dt_sim.c")]
    if step_hook:
        # The simulation's own step under another name, behind a DT_step that
        # calls the hook after it.
        hook = os.path.join(gen, "step_hook.c")
        with open(hook, "w") as f:
            f.write(STEP_HOOK_SOURCE)
        sources = ["-DDT_step=dt_sim_step"] + sources + [hook]
    _cc_shared(["-fvisibility=hidden", "-I", gen] + sources + ["-o", lib, "-lm"])
    shutil.rmtree(gen)
    files = TwinFiles(lib, bnd, root)
    _built[key] = files
    return files


def copy_twin(files, dest):
    """Copy a twin's two files into dest (created); returns the new TwinFiles."""
    os.makedirs(dest, exist_ok=True)
    lib = shutil.copy2(files.library, dest)
    bnd = shutil.copy2(files.bindings, dest)
    return TwinFiles(lib, bnd, dest)


def stepper():
    """ctypes function run_steps(step_fn_address, model_pointer, n): n calls in C."""
    global _stepper
    if _stepper is None:
        so = c_library("stepper",
                       "typedef void (*step_fn)(void *);\n"
                       "void run_steps(void *fn, void *model, long n) {\n"
                       "    step_fn step = (step_fn)fn;\n"
                       "    for (long i = 0; i < n; i++) step(model);\n"
                       "}\n")
        fn = ctypes.CDLL(so).run_steps
        fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long]
        fn.restype = None
        _stepper = fn
    return _stepper


def c_library(name, source):
    """Compile a small C source into a shared library; returns its path (cached)."""
    so = os.path.join(_cache(), "lib%s.so" % name)
    if not os.path.exists(so):
        src = os.path.join(_cache(), "%s.c" % name)
        with open(src, "w") as f:
            f.write(source)
        _cc_shared([src, "-o", so])
    return so


# A library other than a twin's whose DT_step hands the model on to a
# callback: an entry point of the twin's name whose call runs Python code.
RELAY_SOURCE = (
    "typedef void (*step_fn)(void *);\n"
    "static step_fn callback;\n"
    "void set_callback(step_fn fn) { callback = fn; }\n"
    "void DT_step(void *model) { callback(model); }\n")


STEP_HOOK_SOURCE = (
    "#undef DT_step\n"
    "#define EXPORT __attribute__((visibility(\"default\")))\n"
    "typedef void (*step_fn)(void *);\n"
    "void dt_sim_step(void *model);\n"
    "static step_fn hook;\n"
    "EXPORT void set_step_hook(step_fn fn) { hook = fn; }\n"
    "EXPORT void DT_step(void *model) { dt_sim_step(model); if (hook) hook(model); }\n")


def set_step_hook(lib, hook):
    """Give a step-hook twin's library (a bindings module, or a handle) the
    ctypes function of one pointer that its DT_step calls after each step;
    the caller keeps the function alive. None takes the hook away."""
    dll = getattr(lib, "_dll", lib)
    dll.set_step_hook.argtypes = [ctypes.c_void_p]
    dll.set_step_hook(ctypes.cast(hook, ctypes.c_void_p) if hook is not None else None)


def relay(callback):
    """The relay library's handle, its DT_step passing the model on to
    `callback` (a ctypes function of one pointer, which the caller keeps)."""
    lib = ctypes.CDLL(c_library("relay", RELAY_SOURCE))
    lib.set_callback.argtypes = [ctypes.c_void_p]
    lib.set_callback(ctypes.cast(callback, ctypes.c_void_p))
    return lib


def load_bindings(path):
    """Execute a bindings module anew, registered nowhere."""
    spec = importlib.util.spec_from_file_location("dtwin", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


class PlainTwin:
    """A twin driven through plain ctypes (no runtime module).

    private=True copies both files into a new directory first, so the
    library is a private copy with its own static state.
    """

    STRUCTS = (("inp", "get_inports_ptr"), ("pid", "get_pid_ptr"), ("imp", "get_impedance_ptr"),
               ("lim", "get_lim_ptr"), ("meas", "get_meas_ptr"), ("motor", "get_motor_ptr"),
               ("info", "get_info_ptr"), ("debug", "get_debug_ptr"))

    def __init__(self, files, private=True):
        if private:
            files = copy_twin(files, tempfile.mkdtemp(prefix="twin-copy-", dir=_cache()))
        self.files = files
        self.lib = load_bindings(files.bindings)
        for attr, getter in self.STRUCTS:
            setattr(self, attr, getattr(self.lib, getter)().contents)
        self.filter = getattr(self.lib, "Filter", None)
        self.records = (self.lib.B_DT_T(), self.lib.DW_DT_T(), self.lib.PrevZCX_DT_T())
        self.error_buffer = ctypes.create_string_buffer(256)
        self.model = self.lib.RT_MODEL_DT_T()
        self.model.blockIO = ctypes.pointer(self.records[0])
        self.model.dwork = ctypes.pointer(self.records[1])
        self.model.prevZCSigState = ctypes.pointer(self.records[2])
        self.model.errorStatus = ctypes.cast(self.error_buffer, ctypes.c_char_p)
        self._step_addr = ctypes.cast(self.lib.DT_step, ctypes.c_void_p).value

    @property
    def dwork(self):
        return self.records[1]

    def step_time(self):
        fn = getattr(self.lib, "get_sim_time_step_s", None)
        return float(fn()) if fn is not None else DEFAULT_STEP_S

    def initialize(self):
        self.lib.DT_initialize(ctypes.pointer(self.model))

    def step(self):
        self.lib.DT_step(ctypes.pointer(self.model))

    def run(self, n):
        """n steps in a C loop."""
        stepper()(self._step_addr, ctypes.addressof(self.model), int(n))

    def run_for(self, seconds):
        self.run(max(1, round(seconds / self.step_time())))

    def warm_up(self, mode=7):
        """The runtime's initialisation sequence: one second in calibration,
        one disabled step, one homing step, then the requested mode."""
        self.initialize()
        inp = self.inp
        inp.Enable, inp.ResetPos, inp.ControlType, inp.Load, inp.Reference = True, False, 1, 0.0, 0.0
        self.run(max(1, round(1.0 / self.step_time())))
        inp.Enable = False
        self.step()
        inp.ResetPos = True
        self.step()
        inp.ControlType = mode
