// Python conventions shared by every extension module of the package.
//
// The modules behave like ordinary Python classes and functions: arguments are
// converted the way the interpreter would, errors carry the interpreter's
// texts, warnings point at the caller's line, and names that users patch are
// looked up when they are used, never cached. Each header below has one of
// those jobs; this one brings them all in.
#pragma once

// First: it refuses the interpreters the modules cannot serve.
#include "pyglue/cpython/supported.hpp"
// Then: the modules' entry points refuse every interpreter but the main one.
#include "pyglue/one_interpreter.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/defs.hpp"
#include "pyglue/fast_function.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/output.hpp"
#include "pyglue/python_calls.hpp"
#include "pyglue/raising.hpp"
