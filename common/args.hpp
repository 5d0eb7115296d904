// Binding of (args, kwargs) calls to a fixed list of required parameters.
//
// Every parameter is required and may be given by position or by keyword. The
// errors are the runtime's own wording for such functions, checked in the
// order the interpreter checks them:
//   1. too many positional arguments;
//   2. the parameters after the positional ones, looked up by keyword in
//      order: the first one missing raises, counting the parameters that
//      stand before it as given;
//   3. keywords left over, in the order given: a non-string keyword, then a
//      name already bound (by position, or by an equal keyword), else an
//      unknown name.
#pragma once

#include <cstddef>

#include "pyref.hpp"

namespace sorvane {

// Fills out[0..count) with the bound arguments. They stay alive for as long as
// `keep` and the call's own arguments do: values taken from the keyword dict
// are held by `keep`, since a C-level caller may hand over a dict that code run
// during the call empties. Returns false with an exception set on failure.
bool bind_arguments(const char* function_name, const char* const* names, Py_ssize_t count,
                    PyObject* args, PyObject* kwargs, PyObject** out, Ref& keep);

template <std::size_t N>
bool bind_arguments(const char* function_name, const char* const (&names)[N], PyObject* args,
                    PyObject* kwargs, PyObject* (&out)[N], Ref& keep) {
    return bind_arguments(function_name, names, static_cast<Py_ssize_t>(N), args, kwargs, out,
                          keep);
}

}  // namespace sorvane
