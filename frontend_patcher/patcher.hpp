// Module `Add_strategy_Sorvane`: the pieces its sources share.
//
// The sources are written with the helpers of runtime.hpp: a failed runtime
// call throws PythonError, and each module function and slot catches it at
// its boundary (`boundary<fn>` in the tables of Add_strategy_Sorvane.cpp).
#pragma once

#include <functional>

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
    X(mode_rb, "rb")                                            \
    X(mode_xb, "xb")                                            \
    X(write, "write")                                           \
    X(io, "io")                                                 \
    X(text_io_wrapper, "TextIOWrapper")                         \
    X(bytes_io, "BytesIO")                                      \
    X(fstat, "fstat")                                           \
    X(lstat, "lstat")                                           \
    X(st_dev, "st_dev")                                         \
    X(st_ino, "st_ino")                                         \
    X(st_file_attributes, "st_file_attributes")                 \
    X(o_nofollow, "O_NOFOLLOW")                                 \
    X(empty, "")                                                \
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
    X(listdir, "listdir")                                       \
    X(basename, "basename")                                     \
    X(exists, "exists")                                         \
    X(time, "time")                                             \
    X(sleep, "sleep")                                           \
    X(monotonic, "monotonic")                                   \
    X(o_creat, "O_CREAT")                                       \
    X(o_rdwr, "O_RDWR")                                         \
    X(msvcrt, "msvcrt")                                         \
    X(get_osfhandle, "get_osfhandle")                           \
    X(winerror, "winerror")                                     \
    X(lock_suffix, ".lock")                                     \
    X(tmp_infix, ".Add_strategy_Sorvane-")                      \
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

// A temporary file of the patcher's naming beside the file at `real`
// (`<real>.Add_strategy_Sorvane-<pid>-<n>.tmp`), made by open(tmp, mode) with
// mode "x" or "xb". Unless kept, the destructor removes the file it made, by
// the operating system's own call on a name prepared before the file was
// made: a clean-up that needs no memory, no runtime call and no time of the
// runtime, so that it also runs when an allocation has just failed.
class Temporary {
public:
    Temporary() noexcept = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();

    // Makes the file and returns it open; an unused name is taken.
    Ref open(PyObject* module, PyObject* real, PyObject* mode);
    // The name made (empty before open).
    [[nodiscard]] PyObject* name() const noexcept { return name_.get(); }
    // The file has been moved into place: nothing to remove any more.
    void keep() noexcept { made_ = false; }

private:
    Ref name_;
    Ref os_name_;  // the name as the operating system takes it, made before the file
    bool made_ = false;
};

// Writes the pieces of `pieces` (an iterable of str) to `path` in text mode as
// open(path, "w").writelines(pieces) would, but through a temporary file in
// the same folder that then replaces the file, so a failed write leaves the
// file as it was. The file keeps its permission bits.
void replace_file(PyObject* module, PyObject* path, PyObject* pieces);

// The file at `path` made ready to be replaced: fails with the runtime's own
// error where it cannot be opened for writing as it is (as a plain
// open(path, "w") would; nothing is changed). Returns its permission bits,
// and `real` gets its real path, beside which the temporary files lie.
Ref writable_mode(PyObject* module, PyObject* path, Ref& real);

// with file: file.<method>(content); os.chmod(tmp.name(), mode)
void fill_temporary(PyObject* module, const Temporary& tmp, PyObject* file, PyObject* method,
                    PyObject* content, PyObject* mode);

// os.<function>(*args), made again while it raises a sharing violation of
// Windows, for a bounded time (see file_io.cpp); then its error passes on.
Ref os_call_retrying(PyObject* module, PyObject* function, Args args);

// os.remove(path) as os_call_retrying makes it; a file already gone is no error.
void remove_if_there(PyObject* module, PyObject* path);

// Whether the installation's lock is still held on the file at the lock's
// path (always true where the edits run unlocked).
using LockCheck = std::function<bool()>;

// The installation's edits, under the lock when `locked`. They ask `still_held`
// right before they change a file, and return false, changing nothing, where
// the lock was lost (its file removed or replaced meanwhile): they are then
// run again under the lock of the file now at the lock's path.
using Edits = std::function<bool(bool locked, const LockCheck& still_held)>;

// edits(...) under the installation's lock between host starts, beside the
// page `page` (see install_lock.cpp); `script` is the other front-end file.
// A start that has to wait says so once; after a bounded wait TimeoutError,
// and no edit is made. Where no lock can be had, the edits run unlocked; a
// lock path that cannot be used is reported in one line first.
void with_install_lock(PyObject* module, PyObject* page, PyObject* script, const Edits& edits);

// The installation at import: the four edits, all made or none (install.cpp).
void install(PyObject* module);

// The lines of `lines` (a list of str) with `code_to_add` inserted after the
// first line that holds `target_line` and the `following` lines after it, as
// add_code_after_line (0), add_code_after_two_lines (1) and
// add_code_after_three_lines (3) make them; an empty Ref where no line holds it.
Ref inserted_lines(PyObject* module, Py_ssize_t following, PyObject* lines, PyObject* code_to_add,
                   PyObject* target_line);

// print("Target line '" + target_line + "' not found in file. Code not added.")
void report_not_found(PyObject* module, PyObject* target_line);

// Removes the patcher's own temporary files for the file at `path`
// (`<name>.Add_strategy_Sorvane-<pid>-<n>.tmp` beside its real path). Called
// under the installation's lock, where every such file is a leftover of an
// edit that ended before its end: each edit removes its own. Errors of the
// Exception family are dropped.
void remove_stale_temporaries(PyObject* module, PyObject* path);

// except Exception as e: print("An error occurred: " + str(e)) — `error` is
// the handled one, already taken out of the interpreter (returns_unless).
void report_error(PyObject* module, const Ref& error);

}  // namespace sorvane::patcher
