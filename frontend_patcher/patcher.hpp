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
    X(brace_close, "}")                                         \
    X(write, "write")                                           \
    X(kill, "kill")                                             \
    X(name, "name")                                             \
    X(nt, "nt")                                                 \
    X(listdir, "listdir")                                       \
    X(basename, "basename")                                     \
    X(modified_time, "st_mtime")                                \
    X(time, "time")                                             \
    X(sleep, "sleep")                                           \
    X(o_creat, "O_CREAT")                                       \
    X(o_excl, "O_EXCL")                                         \
    X(o_wronly, "O_WRONLY")                                     \
    X(o_rdonly, "O_RDONLY")                                     \
    X(winapi, "_winapi")                                        \
    X(open_process, "OpenProcess")                              \
    X(get_exit_code_process, "GetExitCodeProcess")              \
    X(close_handle, "CloseHandle")                              \
    X(lock_suffix, ".lock")                                     \
    X(break_suffix, ".break")                                   \
    X(dot, ".")                                                 \
    X(tmp_suffix, ".tmp")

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

// The installation's lock beside the host file at `path`, between processes,
// held for the life of the object (see install_lock.cpp). When no lock can be
// had (an error of the Exception family), the edit goes on unlocked and meets
// the problem itself; any other error throws.
class InstallLock {
public:
    InstallLock(PyObject* module, PyObject* path);
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

private:
    Ref module_;
    Ref lock_;  // empty unless held
};

// Removes `<name>.<pid>-<n>.tmp` files beside the host file at `path` whose
// process no longer runs. Errors of the Exception family are dropped.
void remove_stale_temporaries(PyObject* module, PyObject* path);

// Removes the temporary file `tmp` of a failed write, with the error that
// stopped the write kept pending.
void discard_temporary(PyObject* module, PyObject* tmp);

}  // namespace sorvane::patcher
