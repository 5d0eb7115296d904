// The one way into the runtime's headers: every source reaches Python.h through this one.
//
// An MSVC Debug configuration defines _DEBUG, and the runtime's pyconfig.h then asks for the
// debug runtime (Py_DEBUG, python3XX_d.lib), which a host's release interpreter does not
// ship. _DEBUG is taken away for the runtime's headers only, as the common extension builds
// do; the standard headers that they pull in are included first, so that those see _DEBUG
// as the build set it (the C++ library checks that every unit agrees on it). A build that
// does want the debug runtime defines Py_DEBUG itself.
#pragma once

#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#if defined(_MSC_VER) && defined(_DEBUG) && !defined(Py_DEBUG)
#define SORVANE_RESTORE_DEBUG
#undef _DEBUG
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef SORVANE_RESTORE_DEBUG
#define _DEBUG  // NOLINT(bugprone-reserved-identifier): the compiler's own macro, restored
#undef SORVANE_RESTORE_DEBUG
#endif
