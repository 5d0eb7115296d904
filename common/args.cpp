#include "args.hpp"

#include <vector>

namespace sorvane {

namespace {

bool raise_count(const char* function_name, Py_ssize_t count, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, "exactly", count, count == 1 ? "" : "s", given);
    return false;
}

// Index of the parameter named `key`, or -1; -2 with an exception set.
Py_ssize_t parameter_index(const std::vector<Ref>& names, PyObject* key) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].get() == key) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        int equal = PyObject_RichCompareBool(key, names[i].get(), Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

}  // namespace

bool bind_arguments(const char* function_name, const char* const* names, Py_ssize_t count,
                    PyObject* args, PyObject* kwargs, PyObject** out, Ref& keep) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > count) {
        return raise_count(function_name, count, positional);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        out[i] = PyTuple_GET_ITEM(args, i);
    }
    const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (keywords == 0) {
        if (positional < count) {
            return raise_count(function_name, count, positional);
        }
        return true;
    }

    std::vector<Ref> interned(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        interned[static_cast<std::size_t>(i)] = Ref::steal(PyUnicode_InternFromString(names[i]));
        if (!interned[static_cast<std::size_t>(i)]) {
            return false;
        }
    }

    Py_ssize_t used = 0;
    for (Py_ssize_t i = positional; i < count; ++i) {
        PyObject* value =
            PyDict_GetItemWithError(kwargs, interned[static_cast<std::size_t>(i)].get());
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                return false;
            }
            return raise_count(function_name, count, i);
        }
        out[i] = value;
        ++used;
    }
    if (used == keywords) {
        keep = Ref::steal(PyTuple_New(count));
        if (!keep) {
            return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyTuple_SET_ITEM(keep.get(), i, Ref::borrow(out[i]).release());
        }
        return true;
    }

    // Some keyword names no parameter after the positional ones, or one of
    // them a second time (equal keys of different hashes): report the first
    // such keyword in the order given.
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return false;
        }
        Ref held = Ref::borrow(key);
        Py_ssize_t index = parameter_index(interned, held.get());
        if (index == -2) {
            return false;
        }
        bool again = false;
        if (index >= positional) {
            again = seen[static_cast<std::size_t>(index)];
            seen[static_cast<std::size_t>(index)] = true;
        }
        if ((index >= 0 && index < positional) || again) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function_name, held.get());
            return false;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function_name, held.get());
            return false;
        }
    }
    // Unreachable for a dict whose keys are unique, kept for safety.
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
    return false;
}

}  // namespace sorvane
