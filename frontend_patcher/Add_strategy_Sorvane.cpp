// Module `Add_strategy_Sorvane`: importing it installs the Sorvane strategy
// into the host's front end (index.html and scripts.js).
//
// The module body runs in the exec slot, once per interpreter that claims the
// module (one at a time, see interpreter_claim.hpp). The module object is kept
// once the body has completed: the create slot hands that same object to every
// later import (after `del sys.modules[...]` too), and the exec slot then does
// nothing but keep the module's state, so neither a re-import nor
// importlib.reload edits the files again. A body that fails keeps nothing, so
// a later import starts over; so does the next interpreter, once the one that
// held the module has ended.
#include <algorithm>
#include <cassert>
#include <iterator>

#include "../common/interpreter_claim.hpp"
#include "Add_strategy_Sorvane_docs.hpp"
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

// The module whose body completed; owned for the life of its interpreter.
PyObject* kept_module = nullptr;

// The state block of the kept module, which holds its interned texts. Each
// time the create slot hands the kept module out again, the runtime forgets
// that block and allocates a new, empty one before the exec slot runs; the
// exec slot moves the texts into the new block and frees the forgotten one,
// which nothing else refers to.
void* kept_state = nullptr;

// Bound in this order. Each docstring, with its text signature, comes from the module's
// stub (Add_strategy_Sorvane_docs.hpp is made from Add_strategy_Sorvane.pyi).
PyMethodDef patcher_functions[] = {
    {"add_code_after_line", as_function(boundary<add_code_after_line>),
     METH_VARARGS | METH_KEYWORDS, docs::add_code_after_line},
    {"add_code_after_two_lines", as_function(boundary<add_code_after_two_lines>),
     METH_VARARGS | METH_KEYWORDS, docs::add_code_after_two_lines},
    {"add_code_after_three_lines", as_function(boundary<add_code_after_three_lines>),
     METH_VARARGS | METH_KEYWORDS, docs::add_code_after_three_lines},
    {"delete_blocks_from_html_file", as_function(boundary<delete_blocks_from_html_file>),
     METH_VARARGS | METH_KEYWORDS, docs::delete_blocks_from_html_file},
    {"delete_blocks_from_js_file", as_function(boundary<delete_blocks_from_js_file>),
     METH_VARARGS | METH_KEYWORDS, docs::delete_blocks_from_js_file},
    {nullptr, nullptr, 0, nullptr},
};

using Text = PyObject* PatcherState::*;

struct Interned {
    Text member;
    const char* text;
};

const Interned interned[] = {
#define SORVANE_ENTRY(member, text) {&PatcherState::member, text},
    SORVANE_PATCHER_STRINGS(SORVANE_ENTRY)
#undef SORVANE_ENTRY
};

PatcherState* patcher_state(PyObject* module) noexcept {
    return static_cast<PatcherState*>(PyModule_GetState(module));
}

void init_state(PyObject* module) {
    PatcherState* state = patcher_state(module);
    for (const Interned& entry : interned) {
        state->*entry.member =
            require(Ref::steal(PyUnicode_InternFromString(entry.text))).release();
    }
}

// <name> = value, in the module's namespace
void bind(PyObject* module, PyObject* name, Borrowed value) {
    require(PyDict_SetItem(PyModule_GetDict(module), name, value.get()));
}

// getattr(obj, name, fallback)
Ref get_attr_or(Borrowed obj, PyObject* name, Ref fallback) {
    Ref found;
    if (returns_unless(PyExc_AttributeError, [&] { found = get_attr(obj, name); })) {
        return found;
    }
    return fallback;
}

// base_path = os.path.dirname(os.path.abspath(__file__))
// base_path = getattr(sys, "_MEIPASS", base_path)
// file_path_html = os.path.join(base_path, "index.html")
// file_path_js = os.path.join(base_path, "scripts.js")
void bind_paths(PyObject* module) {
    Ref file = load_global(module, names(module).dunder_file);
    Ref absolute = os_path_call(module, names(module).abspath, {file});
    Ref base_path = os_path_call(module, names(module).dirname, {absolute});
    Ref sys = load_global(module, names(module).sys);
    base_path = get_attr_or(sys, names(module).meipass, base_path);
    bind(module, names(module).base_path, base_path);
    const Text files[][2] = {{&PatcherState::file_path_html, &PatcherState::index_html},
                             {&PatcherState::file_path_js, &PatcherState::scripts_js}};
    for (const auto& [attribute, file_name] : files) {
        Ref base = load_global(module, names(module).base_path);
        Ref joined = os_path_call(module, names(module).join, {base, names(module).*file_name});
        bind(module, names(module).*attribute, joined);
    }
}

// The body completed in an earlier import: the texts move from the forgotten
// state block into the one the runtime gave the kept module now.
void keep_state(PyObject* module) noexcept {
    PatcherState* state = patcher_state(module);
    if (state != kept_state) {
        *state = *static_cast<PatcherState*>(kept_state);
        PyMem_Free(kept_state);
        kept_state = state;
    }
}

// At the end of the interpreter that holds the kept module: it goes with it.
void release_interpreter() noexcept {
    Py_CLEAR(kept_module);
    kept_state = nullptr;
}

// Process-wide: it tells the interpreters apart, which each have a module of their own.
InterpreterClaim claim{"Add_strategy_Sorvane", release_interpreter};

// The body, from the imports to the edits.
void run_body(PyObject* module) {
    init_state(module);
    // import os
    // import sys
    import_and_bind(module, names(module).os);
    import_and_bind(module, names(module).sys);
    require(PyModule_AddFunctions(module, patcher_functions));
    require(PyModule_AddStringConstant(module, "__version__", SORVANE_VERSION));
    // code1 = ...; code2 = ...; code3 = ...; code4 = ...
    const Text blocks[] = {&PatcherState::code1, &PatcherState::code2, &PatcherState::code3,
                           &PatcherState::code4};
    for (int i = 0; i < 4; ++i) {
        Ref text = require(Ref::steal(PyUnicode_FromString(snippets[i])));
        bind(module, names(module).*blocks[i], text);
    }
    bind_paths(module);
    install(module);
}

void patcher_exec(PyObject* module) {
    if (module == kept_module) {
        keep_state(module);
        return;
    }
    // The claim comes first: of two interpreters that import at once, the one
    // that loses it fails here, before it has touched a file. A body that
    // fails gives it back.
    take_claim(claim);
    on_failure([&] { run_body(module); }, [] { drop_claim(claim); });
    // Kept for the life of the interpreter, so that every later import returns it.
    kept_module = Ref::new_reference(module);
    kept_state = patcher_state(module);
}

// A new module as the runtime would make it, or the kept one.
Ref patcher_create(PyObject* spec, PyModuleDef* /*definition*/) {
    check_claim(claim);
    if (kept_module != nullptr) {
        return Ref::borrow(kept_module);
    }
    // types.ModuleType(spec.name)
    Ref module_name = require(Ref::steal(PyObject_GetAttrString(spec, "name")));
    return require(Ref::steal(PyModule_NewObject(module_name.get())));
}

// fn(text) for each text slot of the module's state, until one answers non-zero.
template <class Fn>
int for_each_text(PyObject* module, Fn fn) noexcept {
    PatcherState* state = patcher_state(module);
    int answer = 0;
    if (state != nullptr) {
        [[maybe_unused]] const bool stopped =
            std::any_of(std::begin(interned), std::end(interned), [&](const Interned& entry) {
                answer = fn(state->*entry.member);
                return answer != 0;
            });
        assert(stopped == (answer != 0));
    }
    return answer;
}

int patcher_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    return for_each_text(module, [&](PyObject*& text) {
        Py_VISIT(text);
        return 0;
    });
}

int patcher_clear(PyObject* module) noexcept {
    return for_each_text(module, [](PyObject*& text) {
        Py_CLEAR(text);
        return 0;
    });
}

void patcher_free(void* module) noexcept { patcher_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot patcher_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(boundary<patcher_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(boundary<patcher_exec>)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The interned texts are the module's state. Functions are bound by the body,
// never by the runtime, which would bind them afresh on the kept module at
// every import.
PyModuleDef patcher_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Add_strategy_Sorvane",
    .m_doc = docs::module_doc,
    .m_size = sizeof(PatcherState),
    .m_methods = nullptr,
    .m_slots = patcher_slots,
    .m_traverse = patcher_traverse,
    .m_clear = patcher_clear,
    .m_free = patcher_free,
};

}  // namespace

const PatcherState& names(PyObject* module) noexcept {
    // Between the create and the exec slot of a later import the kept module
    // has no state block; its texts are still in the forgotten one.
    PatcherState* state = patcher_state(module);
    return *(state != nullptr ? state : static_cast<PatcherState*>(kept_state));
}

}  // namespace sorvane::patcher

PyMODINIT_FUNC PyInit_Add_strategy_Sorvane(void) {
    return PyModuleDef_Init(&sorvane::patcher::patcher_module);
}
