// Module `Add_strategy_Sorvane`: the pieces its sources share.
#pragma once

#include "../common/pyref.hpp"

namespace sorvane::patcher {

// The module-level functions; `module` is the module they were bound to.
PyObject* add_code_after_line(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* add_code_after_two_lines(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* add_code_after_three_lines(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* delete_blocks_from_html_file(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* delete_blocks_from_js_file(PyObject* module, PyObject* args, PyObject* kwargs);

extern const char delete_blocks_from_html_file_doc[];
extern const char delete_blocks_from_js_file_doc[];

// The four text blocks, code1 to code4.
extern const char* const snippets[4];

// lines = open(path, "r").readlines(), the file closed on every path.
Ref read_lines(PyObject* module, PyObject* path);

// text = open(path, "r").read(), the file closed on every path.
Ref read_text(PyObject* module, PyObject* path);

// Writes the pieces of `pieces` (an iterable of str) to `path` in text mode as
// open(path, "w").writelines(pieces) would, but through a temporary file in
// the same folder that then replaces the file, so a failed write leaves the
// file as it was. The file keeps its permission bits.
bool replace_file(PyObject* module, PyObject* path, PyObject* pieces);

}  // namespace sorvane::patcher
