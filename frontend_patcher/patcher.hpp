// Module `Add_strategy_Sorvane`: the pieces its sources share.
//
// The sources are written with the helpers of runtime.hpp: a failed runtime
// call throws PythonError, and each module function and slot catches it at
// its boundary (`boundary<fn>` in the tables of Add_strategy_Sorvane.cpp).
#pragma once

#include "../common/runtime.hpp"

namespace sorvane::patcher {

// Interned texts that the module looks up or hands out. X(member, text).
#define SORVANE_PATCHER_STRINGS(X)                              \
    X(os, "os")                                                 \
    X(sys, "sys")                                               \
    X(path, "path")                                             \
    X(dunder_file, "__file__")                                  \
    X(abspath, "abspath")                                       \
    X(dirname, "dirname")                                       \
    X(join, "join")                                             \
    X(meipass, "_MEIPASS")                                      \
    X(base_path, "base_path")                                   \
    X(file_path_html, "file_path_html")                         \
    X(file_path_js, "file_path_js")                             \
    X(index_html, "index.html")                                 \
    X(scripts_js, "scripts.js")                                 \
    X(code1, "code1")                                           \
    X(code2, "code2")                                           \
    X(code3, "code3")                                           \
    X(code4, "code4")                                           \
    X(add_code_after_line, "add_code_after_line")               \
    X(add_code_after_two_lines, "add_code_after_two_lines")     \
    X(add_code_after_three_lines, "add_code_after_three_lines") \
    X(open, "open")                                             \
    X(close, "close")                                           \
    X(read, "read")                                             \
    X(readlines, "readlines")                                   \
    X(writelines, "writelines")                                 \
    X(mode_r, "r")                                              \
    X(mode_a, "a")                                              \
    X(mode_x, "x")                                              \
    X(getpid, "getpid")                                         \
    X(fsencode, "fsencode")                                     \
    X(stat, "stat")                                             \
    X(st_mode, "st_mode")                                       \
    X(realpath, "realpath")                                     \
    X(chmod, "chmod")                                           \
    X(replace, "replace")                                       \
    X(remove, "remove")                                         \
    X(print, "print")                                           \
    X(endswith, "endswith")                                     \
    X(rstrip, "rstrip")                                         \
    X(newline, "\n")                                            \
    X(not_found_head, "Target line '")                          \
    X(not_found_tail, "' not found in file. Code not added.")   \
    X(error_head, "An error occurred: ")                        \
    X(count, "count")                                           \
    X(div_open, "<div")                                         \
    X(div_close, "</div>")                                      \
    X(brace_open, "{")                                          \
    X(brace_close, "}")

struct PatcherState {
#define SORVANE_MEMBER(member, text) PyObject* member;
    SORVANE_PATCHER_STRINGS(SORVANE_MEMBER)
#undef SORVANE_MEMBER
};

// The interned texts of `module`. The kept module's state block moves when a
// later import hands the module out again, so the block is looked up at each
// use and never held across a call of Python code; the texts themselves stay.
const PatcherState& names(PyObject* module) noexcept;

// The module-level functions; `module` is the module they were bound to.
Ref add_code_after_line(PyObject* module, PyObject* args, PyObject* kwargs);
Ref add_code_after_two_lines(PyObject* module, PyObject* args, PyObject* kwargs);
Ref add_code_after_three_lines(PyObject* module, PyObject* args, PyObject* kwargs);
Ref delete_blocks_from_html_file(PyObject* module, PyObject* args, PyObject* kwargs);
Ref delete_blocks_from_js_file(PyObject* module, PyObject* args, PyObject* kwargs);

extern const char delete_blocks_from_html_file_doc[];
extern const char delete_blocks_from_js_file_doc[];

// The four text blocks, code1 to code4.
extern const char* const snippets[4];

// os.<function>(*args) and os.path.<function>(*args), `os` looked up among the
// module's names now.
Ref os_call(PyObject* module, PyObject* function, Args args);
Ref os_path_call(PyObject* module, PyObject* function, Args args);

// with open(path, "r") as file: lines = file.readlines()
Ref read_lines(PyObject* module, PyObject* path);

// with open(path, "r") as file: text = file.read()
Ref read_text(PyObject* module, PyObject* path);

// Writes the pieces of `pieces` (an iterable of str) to `path` in text mode as
// open(path, "w").writelines(pieces) would, but through a temporary file in
// the same folder that then replaces the file, so a failed write leaves the
// file as it was. The file keeps its permission bits.
void replace_file(PyObject* module, PyObject* path, PyObject* pieces);

}  // namespace sorvane::patcher
