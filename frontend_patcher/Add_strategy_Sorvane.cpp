// Module `Add_strategy_Sorvane`: importing it installs the Sorvane strategy
// into the host's front end (index.html and scripts.js).
//
// The module body runs in the exec slot, once per process. The module object
// is kept once the body has completed: the create slot hands that same object
// to every later import (after `del sys.modules[...]` too), and the exec slot
// then does nothing, so neither a re-import nor importlib.reload edits the
// files again. A body that fails keeps nothing, so a later import starts over.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "../common/namespace.hpp"
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

// The module whose body completed; owned for the life of the process.
PyObject* kept_module = nullptr;

// The state block the runtime gave the kept module (m_size 0, so it holds
// nothing). Each time the create slot hands the kept module out again, the
// runtime forgets that block and allocates a new one before the exec slot
// runs; the exec slot frees the forgotten one, which nothing else refers to.
void* kept_state = nullptr;

PyCFunction as_function(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Bound in this order; the insertion operations carry no docstring.
PyMethodDef patcher_functions[] = {
    {"add_code_after_line", as_function(add_code_after_line), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"add_code_after_two_lines", as_function(add_code_after_two_lines),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"add_code_after_three_lines", as_function(add_code_after_three_lines),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"delete_blocks_from_html_file", as_function(delete_blocks_from_html_file),
     METH_VARARGS | METH_KEYWORDS, delete_blocks_from_html_file_doc},
    {"delete_blocks_from_js_file", as_function(delete_blocks_from_js_file),
     METH_VARARGS | METH_KEYWORDS, delete_blocks_from_js_file_doc},
    {nullptr, nullptr, 0, nullptr},
};

Ref name(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

// The module global `global_name`, looked up now.
Ref global(PyObject* module, const char* global_name) {
    Ref key = name(global_name);
    return key ? load_global(module, key.get()) : Ref();
}

// import name  (binds it under the same name)
int import_and_bind(PyObject* module, const char* module_name) {
    Ref key = name(module_name);
    if (!key) {
        return -1;
    }
    Ref imported = Ref::steal(PyImport_Import(key.get()));
    if (!imported) {
        return -1;
    }
    return PyModule_AddObjectRef(module, module_name, imported.get());
}

// os.path.<function>(*args), os looked up among the module's names.
Ref os_path_call(PyObject* module, const char* function, std::initializer_list<PyObject*> args) {
    Ref os = global(module, "os");
    if (!os) {
        return {};
    }
    Ref path_name = name("path");
    Ref function_name = name(function);
    if (!path_name || !function_name) {
        return {};
    }
    Ref path = get_attr(os.get(), path_name.get());
    if (!path) {
        return {};
    }
    Ref bound = get_attr(path.get(), function_name.get());
    if (!bound) {
        return {};
    }
    return call(bound.get(), args);
}

// base_path = os.path.dirname(os.path.abspath(__file__))
// base_path = getattr(sys, "_MEIPASS", base_path)
int bind_paths(PyObject* module) {
    Ref file = global(module, "__file__");
    if (!file) {
        return -1;
    }
    Ref absolute = os_path_call(module, "abspath", {file.get()});
    if (!absolute) {
        return -1;
    }
    Ref base_path = os_path_call(module, "dirname", {absolute.get()});
    if (!base_path) {
        return -1;
    }
    Ref sys = global(module, "sys");
    Ref meipass_name = name("_MEIPASS");
    if (!sys || !meipass_name) {
        return -1;
    }
    Ref unpacked = get_attr(sys.get(), meipass_name.get());
    if (unpacked) {
        base_path = unpacked;
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        return -1;
    }
    if (PyModule_AddObjectRef(module, "base_path", base_path.get()) < 0) {
        return -1;
    }
    const char* const files[][2] = {{"file_path_html", "index.html"},
                                    {"file_path_js", "scripts.js"}};
    for (const auto& [attribute, file_name] : files) {
        Ref base = global(module, "base_path");
        Ref leaf = Ref::steal(PyUnicode_FromString(file_name));
        if (!base || !leaf) {
            return -1;
        }
        Ref joined = os_path_call(module, "join", {base.get(), leaf.get()});
        if (!joined || PyModule_AddObjectRef(module, attribute, joined.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Whether the file at `path` already holds `block`: 1, 0, or -1 with an
// error. An error of the Exception family counts as "not held"; the edit
// that follows then meets it again and reports it itself.
int already_holds(PyObject* module, PyObject* path, PyObject* block) {
    Ref text = read_text(module, path);
    int holds = text ? PySequence_Contains(text.get(), block) : -1;
    if (holds < 0 && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return 0;
    }
    return holds;
}

struct Edit {
    const char* operation;
    const char* path;
    const char* block;
    const char* anchor;
};

// 40 blanks ahead of the brindle input.
#define SORVANE_FORTY_BLANKS "                                        "

const Edit edits[] = {
    {"add_code_after_line", "file_path_html", "code1",
     "<option value=\"Quillon\">Quillon</option> "},
    {"add_code_after_two_lines", "file_path_html", "code2",
     SORVANE_FORTY_BLANKS
     "<input type=\"number\" id=\"brindle_center_input\" name=\"brindle_center\" "
     "placeholder=\"Your lucky number\" min=\"1\" max=\"36\">"},
    {"add_code_after_line", "file_path_js", "code3", "toggleOrrinOptions();"},
    {"add_code_after_three_lines", "file_path_js", "code4", "brindleInput.value = \"\";"},
};

#undef SORVANE_FORTY_BLANKS

// operation(path, block, anchor), its result discarded. Every start of a
// host that runs from its folder imports the module in a new process; an
// edit whose block the file already holds is skipped, silently, so that the
// blocks are not added once more on every start.
int run_edit(PyObject* module, const Edit& edit) {
    Ref operation = global(module, edit.operation);
    if (!operation) {
        return -1;
    }
    Ref path = global(module, edit.path);
    Ref block = path ? global(module, edit.block) : Ref();
    if (!block) {
        return -1;
    }
    int holds = already_holds(module, path.get(), block.get());
    if (holds != 0) {
        return holds < 0 ? -1 : 0;
    }
    Ref anchor = Ref::steal(PyUnicode_FromString(edit.anchor));
    if (!anchor) {
        return -1;
    }
    return call(operation.get(), {path.get(), block.get(), anchor.get()}) ? 0 : -1;
}

int patcher_exec(PyObject* module) {
    if (module == kept_module) {
        // The body completed in an earlier import.
        void* state = PyModule_GetState(module);
        if (state != kept_state) {
            PyMem_Free(kept_state);
            kept_state = state;
        }
        return 0;
    }
    if (import_and_bind(module, "os") < 0 || import_and_bind(module, "sys") < 0 ||
        PyModule_AddFunctions(module, patcher_functions) < 0) {
        return -1;
    }
    for (int i = 0; i < 4; ++i) {
        char attribute[8];
        std::snprintf(attribute, sizeof attribute, "code%d", i + 1);
        Ref text = Ref::steal(PyUnicode_FromString(snippets[i]));
        if (!text || PyModule_AddObjectRef(module, attribute, text.get()) < 0) {
            return -1;
        }
    }
    if (bind_paths(module) < 0) {
        return -1;
    }
    // One edit after the other; only an error outside the Exception family stops them.
    if (std::any_of(std::begin(edits), std::end(edits),
                    [module](const Edit& edit) { return run_edit(module, edit) < 0; })) {
        return -1;
    }
    // Kept for the life of the process, so that every later import returns it.
    kept_module = Ref::borrow(module).release();
    kept_state = PyModule_GetState(module);
    return 0;
}

// A new module as the runtime would make it, or the kept one.
PyObject* patcher_create(PyObject* spec, PyModuleDef* /*definition*/) {
    if (kept_module != nullptr) {
        return Py_NewRef(kept_module);
    }
    Ref spec_name = name("name");
    if (!spec_name) {
        return nullptr;
    }
    Ref module_name = get_attr(spec, spec_name.get());
    if (!module_name) {
        return nullptr;
    }
    return PyModule_NewObject(module_name.get());
}

PyModuleDef_Slot patcher_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(patcher_create)},
    {Py_mod_exec, reinterpret_cast<void*>(patcher_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// No per-module state. Functions are bound by the body, never by the runtime,
// which would bind them afresh on the kept module at every import.
PyModuleDef patcher_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Add_strategy_Sorvane",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = patcher_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace sorvane::patcher

PyMODINIT_FUNC PyInit_Add_strategy_Sorvane(void) {
    return PyModuleDef_Init(&sorvane::patcher::patcher_module);
}
