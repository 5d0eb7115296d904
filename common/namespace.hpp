// The patcher's name look-ups and calls, in the style that answers failure with
// an empty Ref or false (exception set) rather than a throw. They stand for the
// helpers of runtime.hpp until the patcher is written with those, and behave as
// they do: a global name is found in the module's namespace, then among the
// builtins, at the moment of use, so that a host or a test can replace it.
#pragma once

#include <initializer_list>

#include "pyref.hpp"

namespace sorvane::legacy {

// LOAD_GLOBAL: the module's namespace first, then the builtins.
Ref load_global(PyObject* module, PyObject* name);

// getattr(obj, name).
inline Ref get_attr(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// callable(*args); the arguments are borrowed.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args);

// module_global.attr(*args), both names looked up now.
Ref call_global_attr(PyObject* module, PyObject* global, PyObject* attr,
                     std::initializer_list<PyObject*> args);

// print(text) through the print function the module sees.
bool print_line(PyObject* module, PyObject* text);

}  // namespace sorvane::legacy

namespace sorvane::patcher {
using legacy::call;
using legacy::call_global_attr;
using legacy::get_attr;
using legacy::load_global;
using legacy::print_line;
}  // namespace sorvane::patcher
