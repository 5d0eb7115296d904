#include "namespace.hpp"

#include <cstddef>

namespace sorvane {

namespace {

// NameError("name 'X' is not defined", name='X'), as the interpreter raises it.
void raise_name_error(PyObject* name) {
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    Ref args = message ? Ref::steal(PyTuple_Pack(1, message.get())) : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "name", name) < 0) {
        return;
    }
    Ref error = Ref::steal(PyObject_Call(PyExc_NameError, args.get(), kwargs.get()));
    if (error) {
        PyErr_SetObject(PyExc_NameError, error.get());
    }
}

}  // namespace

Ref load_global(PyObject* module, PyObject* name) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed, never fails for a module
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found == nullptr && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (found == nullptr && !PyErr_Occurred()) {
            raise_name_error(name);
        }
    }
    return Ref::borrow(found);
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    // The vectorcall protocol lets the callee use slot -1; keep it free.
    constexpr std::size_t max_args = 16;
    PyObject* stack[max_args + 1];
    std::size_t n = 0;
    for (PyObject* arg : args) {
        stack[1 + n++] = arg;
    }
    return Ref::steal(
        PyObject_Vectorcall(callable, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_global_attr(PyObject* module, PyObject* global, PyObject* attr,
                     std::initializer_list<PyObject*> args) {
    Ref owner = load_global(module, global);
    if (!owner) {
        return {};
    }
    Ref function = get_attr(owner.get(), attr);
    if (!function) {
        return {};
    }
    return call(function.get(), args);
}

bool print_line(PyObject* module, PyObject* text) {
    Ref name = Ref::steal(PyUnicode_InternFromString("print"));
    if (!name) {
        return false;
    }
    Ref print = load_global(module, name.get());
    if (!print) {
        return false;
    }
    return static_cast<bool>(call(print.get(), {text}));
}

}  // namespace sorvane
