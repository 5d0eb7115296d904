// Module `Sorvane`: entry point, start-up imports and the function table.
#include <utility>

#include "../common/interpreter_claim.hpp"
#include "../common/runtime.hpp"
#include "Sorvane_docs.hpp"
#include "engine.hpp"
#include "interrupt.hpp"
#include "lookup_cache.hpp"
#include "rounding.hpp"

namespace sorvane {

namespace {

// Functions in the order the module defines them. Each docstring, with its text signature,
// comes from the module's stub (Sorvane_docs.hpp is made from Sorvane.pyi).
PyMethodDef engine_functions[] = {
    {"read_data_from_file", boundary<read_data_from_file>, METH_O, docs::read_data_from_file},
    {"process_data", boundary<process_data>, METH_O, docs::process_data},
    {"Sorvane_Strategy", as_function(boundary<Sorvane_Strategy>), METH_VARARGS | METH_KEYWORDS,
     docs::Sorvane_Strategy},
    {"Sorvane_Simulator", as_function(boundary<Sorvane_Simulator>), METH_VARARGS | METH_KEYWORDS,
     docs::Sorvane_Simulator},
    {"Sorvane_Percentage", as_function(boundary<Sorvane_Percentage>), METH_VARARGS | METH_KEYWORDS,
     docs::Sorvane_Percentage},
    {"Sorvane_Optimal_Base_Unit", as_function(boundary<Sorvane_Optimal_Base_Unit>),
     METH_VARARGS | METH_KEYWORDS, docs::Sorvane_Optimal_Base_Unit},
    // Private, for the simulated host's progress line; not part of the stub's API.
    {"_progress", boundary<progress>, METH_NOARGS,
     "_progress()\n--\n\nPrivate: (spins, sessions) that the simulator and the estimates have\n"
     "played so far, counted at each pause of a long run and as each session ends."},
    {nullptr, nullptr, 0, nullptr},
};

void init_state(EngineState* state) {
#define SORVANE_INTERN(member, text) \
    state->member = require(Ref::steal(PyUnicode_InternFromString(text))).release();
    SORVANE_STRINGS(SORVANE_INTERN)
#undef SORVANE_INTERN
    state->zero_float = new_float(0.0).release();
    state->breaker = nullptr;  // made at the first pause
    state->spins = 0;
    state->sessions = 0;
}

// ImportError(message, name=..., path=..., name_from=...), raised.
[[noreturn]] void raise_import_error(PyObject* message, PyObject* package_name, PyObject* path,
                                     PyObject* name) {
    Ref args = require(Ref::steal(PyTuple_Pack(1, message)));
    Ref kwargs = require(Ref::steal(PyDict_New()));
    require(PyDict_SetItemString(kwargs.get(), "name", package_name));
    require(PyDict_SetItemString(kwargs.get(), "path", path != nullptr ? path : Py_None));
    require(PyDict_SetItemString(kwargs.get(), "name_from", name));
    Ref error = require(Ref::steal(PyObject_Call(PyExc_ImportError, args.get(), kwargs.get())));
    PyErr_SetObject(PyExc_ImportError, error.get());
    throw PythonError();
}

// The rest of `from package import name` once getattr failed, as the interpreter
// does it: the submodule package.name from sys.modules, else its ImportError
// (with name, path and name_from set).
Ref import_from_fallback(PyObject* package, PyObject* name) {
    // An error of either look-up is dropped, as the interpreter drops it.
    Ref package_name;
    returns_unless(PyExc_BaseException, [&] {
        package_name = require(Ref::steal(PyObject_GetAttrString(package, "__name__")));
    });
    if (package_name && PyUnicode_Check(package_name.get())) {
        Ref full_name =
            require(Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name)));
        Ref found = dict_get(PyImport_GetModuleDict(), full_name);
        if (found) {
            return found;
        }
    } else {
        package_name = require(Ref::steal(PyUnicode_FromString("<unknown module name>")));
    }
    Ref path;
    returns_unless(PyExc_BaseException,
                   [&] { path = require(Ref::steal(PyModule_GetFilenameObject(package))); });
    Ref message =
        path && PyUnicode_Check(path.get())
            ? Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                              package_name.get(), path.get()))
            : Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              name, package_name.get()));
    raise_import_error(require(std::move(message)).get(), package_name.get(), path.get(), name);
}

// from datetime import datetime, through the builtin __import__ as that statement does.
void import_datetime_class(PyObject* module, PyObject* name) {
    // An error of the look-up (a failed allocation) passes on as it is.
    Ref key = require(Ref::steal(PyUnicode_InternFromString("__import__")));
    Ref held = dict_get(PyEval_GetBuiltins(), key);
    if (!held) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw PythonError();
    }
    Ref fromlist = require(Ref::steal(PyTuple_Pack(1, name)));
    Ref level = new_int(0);
    PyObject* globals = PyModule_GetDict(module);
    Ref package = call(held, {name, globals, Py_None, fromlist, level});
    Ref cls;
    if (!returns_unless(PyExc_AttributeError, [&] { cls = get_attr(package, name); })) {
        cls = import_from_fallback(package.get(), name);
    }
    require(PyModule_AddObjectRef(module, "datetime", cls.get()));
}

// At the end of the interpreter that claimed the module: the process-wide
// state that belongs to it goes (all else is in the module state).
void release_interpreter() noexcept {
    forget_builtin_round();
    forget_watcher();
}

// Process-wide: it tells the interpreters apart, which each have a module of their own.
InterpreterClaim claim{"Sorvane", release_interpreter};

void engine_exec(PyObject* module) {
    check_claim(claim);
    EngineState* state = engine_state(module);
    init_state(state);
    import_and_bind(module, state->Rotamat);
    import_and_bind(module, state->Live_Graph);
    import_and_bind(module, state->time);
    import_datetime_class(module, state->datetime);
    import_and_bind(module, state->Percentages);
    import_and_bind(module, state->os);
    import_and_bind(module, state->json);
    require(PyModule_AddFunctions(module, engine_functions));
    require(PyModule_AddStringConstant(module, "__version__", SORVANE_VERSION));
    take_claim(claim);
}

int engine_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    EngineState* state = engine_state(module);
    if (state != nullptr) {
        Py_VISIT(state->zero_float);
        Py_VISIT(state->breaker);
    }
    return 0;
}

void clear_state(EngineState* state) noexcept {
#define SORVANE_CLEAR(member, text) Py_CLEAR(state->member);
    SORVANE_STRINGS(SORVANE_CLEAR)
#undef SORVANE_CLEAR
    Py_CLEAR(state->zero_float);
    Py_CLEAR(state->breaker);
}

int engine_clear(PyObject* module) noexcept {
    EngineState* state = engine_state(module);
    if (state != nullptr) {
        clear_state(state);
    }
    return 0;
}

void engine_free(void* module) noexcept { engine_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(boundary<engine_exec>)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef engine_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Sorvane",
    .m_doc = docs::module_doc,
    .m_size = sizeof(EngineState),
    .m_methods = nullptr,
    .m_slots = engine_slots,
    .m_traverse = engine_traverse,
    .m_clear = engine_clear,
    .m_free = engine_free,
};

}  // namespace

EngineState* engine_state(PyObject* module) {
    return static_cast<EngineState*>(PyModule_GetState(module));
}

}  // namespace sorvane

PyMODINIT_FUNC PyInit_Sorvane(void) { return PyModuleDef_Init(&sorvane::engine_module); }
