// Name look-ups and calls as Python code inside the module would make them:
// a global name is found in the module's namespace, then among the builtins,
// at the moment of use, so that a host or a test can replace it.
#pragma once

#include <initializer_list>

#include "pyref.hpp"

namespace sorvane {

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

}  // namespace sorvane
