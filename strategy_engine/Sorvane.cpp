// Module `Sorvane`: entry point, start-up imports and the function table.
#include "engine.hpp"

namespace sorvane {

namespace {

// Functions in the order the module defines them; none carries a docstring.
PyMethodDef engine_functions[] = {
    {"read_data_from_file", reinterpret_cast<PyCFunction>(read_data_from_file), METH_O, nullptr},
    {"process_data", reinterpret_cast<PyCFunction>(process_data), METH_O, nullptr},
    {"Sorvane_Strategy",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Sorvane_Strategy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Sorvane_Simulator",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Sorvane_Simulator)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Sorvane_Percentage",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Sorvane_Percentage)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Sorvane_Optimal_Base_Unit",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Sorvane_Optimal_Base_Unit)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int init_state(EngineState* state) {
#define SORVANE_INTERN(member, text)                  \
    state->member = PyUnicode_InternFromString(text); \
    if (state->member == nullptr) {                   \
        return -1;                                    \
    }
    SORVANE_STRINGS(SORVANE_INTERN)
#undef SORVANE_INTERN
    state->zero_float = PyFloat_FromDouble(0.0);
    return state->zero_float == nullptr ? -1 : 0;
}

// import name; bind it in the module under the same name.
int import_and_bind(PyObject* module, PyObject* name) {
    Ref imported = Ref::steal(PyImport_Import(name));
    if (!imported) {
        return -1;
    }
    return PyModule_AddObjectRef(module, PyUnicode_AsUTF8(name), imported.get());
}

// The rest of `from package import name` once getattr failed, as the interpreter
// does it: the submodule package.name from sys.modules, else its ImportError
// (with name, path and name_from set).
Ref import_from_fallback(PyObject* package, PyObject* name) {
    Ref package_name = Ref::steal(PyObject_GetAttrString(package, "__name__"));
    if (package_name && PyUnicode_Check(package_name.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
        if (!full_name) {
            return {};
        }
        PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get());
        if (found != nullptr || PyErr_Occurred()) {
            return Ref::borrow(found);
        }
    } else {
        PyErr_Clear();
        package_name = Ref::steal(PyUnicode_FromString("<unknown module name>"));
    }
    Ref path = Ref::steal(PyModule_GetFilenameObject(package));
    if (!path) {
        PyErr_Clear();
    }
    Ref message =
        path && PyUnicode_Check(path.get())
            ? Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                              package_name.get(), path.get()))
            : Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              name, package_name.get()));
    Ref args = message ? Ref::steal(PyTuple_Pack(1, message.get())) : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "name", package_name.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "path", path ? path.get() : Py_None) < 0 ||
        PyDict_SetItemString(kwargs.get(), "name_from", name) < 0) {
        return {};
    }
    Ref error = Ref::steal(PyObject_Call(PyExc_ImportError, args.get(), kwargs.get()));
    if (error) {
        PyErr_SetObject(PyExc_ImportError, error.get());
    }
    return {};
}

// from datetime import datetime, through the builtin __import__ as that statement does.
int import_datetime_class(PyObject* module, PyObject* name) {
    PyObject* importer = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    if (importer == nullptr) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return -1;
    }
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!fromlist || !level) {
        return -1;
    }
    PyObject* globals = PyModule_GetDict(module);
    Ref held = Ref::borrow(importer);
    Ref package = Ref::steal(PyObject_CallFunctionObjArgs(held.get(), name, globals, Py_None,
                                                          fromlist.get(), level.get(), nullptr));
    if (!package) {
        return -1;
    }
    Ref cls = Ref::steal(PyObject_GetAttr(package.get(), name));
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        cls = import_from_fallback(package.get(), name);
        if (!cls) {
            return -1;
        }
    }
    return PyModule_AddObjectRef(module, "datetime", cls.get());
}

int engine_exec(PyObject* module) {
    EngineState* state = engine_state(module);
    if (init_state(state) < 0) {
        return -1;
    }
    if (import_and_bind(module, state->Rotamat) < 0 ||
        import_and_bind(module, state->Live_Graph) < 0 ||
        import_and_bind(module, state->time) < 0 ||
        import_datetime_class(module, state->datetime) < 0 ||
        import_and_bind(module, state->Percentages) < 0 || import_and_bind(module, state->os) < 0 ||
        import_and_bind(module, state->json) < 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, engine_functions);
}

int engine_traverse(PyObject* module, visitproc visit, void* arg) {
    EngineState* state = engine_state(module);
    if (state != nullptr) {
        Py_VISIT(state->zero_float);
    }
    return 0;
}

void clear_state(EngineState* state) {
#define SORVANE_CLEAR(member, text) Py_CLEAR(state->member);
    SORVANE_STRINGS(SORVANE_CLEAR)
#undef SORVANE_CLEAR
    Py_CLEAR(state->zero_float);
}

int engine_clear(PyObject* module) {
    EngineState* state = engine_state(module);
    if (state != nullptr) {
        clear_state(state);
    }
    return 0;
}

void engine_free(void* module) { engine_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(engine_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef engine_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Sorvane",
    .m_doc = nullptr,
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
