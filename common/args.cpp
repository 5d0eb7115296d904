#include "args.hpp"

#include <utility>
#include <vector>

#include "runtime.hpp"

namespace sorvane {

namespace {

[[noreturn]] void raise_count(const char* function_name, Py_ssize_t count, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, "exactly", count, count == 1 ? "" : "s", given);
    throw PythonError();
}

std::size_t at(Py_ssize_t i) { return static_cast<std::size_t>(i); }

// The parameter names as interned str.
std::vector<Ref> intern_all(const char* const* names, Py_ssize_t count) {
    std::vector<Ref> interned(at(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        interned[at(i)] = require(Ref::steal(PyUnicode_InternFromString(names[i])));
    }
    return interned;
}

// Index of the parameter named `key`, or -1: the very name first, then an equal one.
Py_ssize_t parameter_index(const std::vector<Ref>& names, PyObject* key) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].get() == key) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (compare_as_container(key, names[i], Py_EQ)) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

// Some keyword is no str, names no parameter after the positional ones, or names
// one of them a second time (equal keys of different hashes): a keyword that is
// no str wins, else the error of the first such keyword in the order given.
[[noreturn]] void raise_keyword_error(const char* function_name, const std::vector<Ref>& interned,
                                      Py_ssize_t positional, PyObject* kwargs) {
    std::vector<bool> seen(interned.size(), false);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The runtime refuses a keyword that is no str before it binds any, wherever it
    // stands among the others (as for a function written in Python).
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            throw PythonError();
        }
    }
    pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Ref held = Ref::borrow(key);
        const Py_ssize_t index = parameter_index(interned, held.get());
        bool again = false;
        if (index >= positional) {
            again = seen[at(index)];
            seen[at(index)] = true;
        }
        if ((index >= 0 && index < positional) || again) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function_name, held.get());
            throw PythonError();
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function_name, held.get());
            throw PythonError();
        }
    }
    // Unreached while the dict's keys are unique; kept for safety.
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
    throw PythonError();
}

}  // namespace

void detail::bind(const char* function_name, const char* const* names, Py_ssize_t count,
                  PyObject* args, PyObject* kwargs, PyObject** out, Ref& held) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > count) {
        raise_count(function_name, count, positional);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        out[i] = PyTuple_GET_ITEM(args, i);
    }
    const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (keywords == 0) {
        if (positional < count) {
            raise_count(function_name, count, positional);
        }
        held = Ref::borrow(args);  // the call's tuple holds them all
        return;
    }

    const std::vector<Ref> interned = intern_all(names, count);
    // The parameters after the positional ones, by keyword in order. Each value
    // is held from the moment it is found: a later key's __eq__ may empty the
    // dict and so free the values found before it.
    Ref values = require(Ref::steal(PyTuple_New(count)));
    for (Py_ssize_t i = positional; i < count; ++i) {
        Ref value = dict_get(kwargs, interned[at(i)]);
        if (!value) {
            raise_count(function_name, count, i);
        }
        out[i] = value.get();
        PyTuple_SET_ITEM(values.get(), i, value.release());
    }
    if (count - positional != keywords) {
        raise_keyword_error(function_name, interned, positional, kwargs);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        PyTuple_SET_ITEM(values.get(), i, Ref::new_reference(out[i]));
    }
    held = std::move(values);
}

}  // namespace sorvane
