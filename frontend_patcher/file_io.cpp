// Whole-file reads and writes in text mode, through the runtime's `open` and
// `os` as the module sees them at the moment of the call.
//
// On Windows a file that another process holds open (the host's own server, a
// virus scanner) cannot be replaced or removed for a moment: os.replace and
// os.remove raise PermissionError with winerror 32 (a sharing violation) or 5
// (access denied). Those two calls are made again after a short pause, for at
// most `sharing_seconds`; then the last error passes on, naming the file, and
// the file is left as it was. The pause and the clock are the runtime's
// `time` module, as the import system hands it out at each call.
//
// This is the one policy for sharing violations: the simulated host's Save path
// (host_sim/sharing.py) keeps the same errors, pause and bound, under the names
// SHARING_ERRORS, SHARING_PAUSE_SECONDS and SHARING_SECONDS; change both together.
#include "patcher.hpp"
#include "windows_api.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace sorvane::patcher {

namespace {

constexpr long sharing_seconds = 10;
constexpr double sharing_pause_seconds = 0.05;
constexpr long error_sharing_violation = 32;
constexpr long error_access_denied = 5;

#ifdef _WIN32

// The name as the system's wide-character calls take it: its UTF-16 form,
// a byte order mark first and a NUL character last.
Ref os_name(PyObject* name) {
    Ref text = PyBytes_Check(name) ? require(Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                                         PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name))))
                                   : Ref::borrow(name);
    Ref nul = require(Ref::steal(PyUnicode_FromOrdinal(0)));
    Ref terminated = add(text, nul);
    return require(Ref::steal(PyUnicode_AsUTF16String(terminated.get())));
}

// DeleteFileW(name), made again for a while where another process holds the file.
void remove_by_system(PyObject* utf16) noexcept {
    // The UTF-16 characters after the byte order mark.
    const auto* wide = reinterpret_cast<const wchar_t*>(PyBytes_AS_STRING(utf16)) + 1;
    const ULONGLONG deadline = GetTickCount64() + sharing_seconds * 1000;
    while (DeleteFileW(wide) == 0) {
        const DWORD error = GetLastError();
        const bool shared = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!shared || GetTickCount64() >= deadline) {
            return;
        }
        Sleep(static_cast<DWORD>(sharing_pause_seconds * 1000));
    }
}

#else

// The name as the system's calls take it: os.fsencode(name).
Ref os_name(PyObject* name) {
    return PyBytes_Check(name) ? Ref::borrow(name)
                               : require(Ref::steal(PyUnicode_EncodeFSDefault(name)));
}

// unlink(name)
void remove_by_system(PyObject* encoded) noexcept { unlink(PyBytes_AS_STRING(encoded)); }

#endif

// open(path, mode), `open` looked up now.
Ref open_file(PyObject* module, Borrowed path, PyObject* mode) {
    return call_global(module, names(module).open, {path, mode});
}

// with open(path, "r") as file: return file.<method>()
Ref read_with(PyObject* module, PyObject* path, PyObject* method) {
    Ref file = open_file(module, path, names(module).mode_r);
    ClosingBlock block(file, names(module).close);
    Ref content = call_method(file, method, {});
    block.exit();
    return content;
}

// getattr(error, "winerror", None) in (32, 5), for a PermissionError
bool is_sharing_violation(PyObject* module, PyObject* error) {
    if (PyErr_GivenExceptionMatches(error, PyExc_PermissionError) == 0) {
        return false;
    }
    Ref code = Ref::steal(PyObject_GetAttr(error, names(module).winerror));
    if (!code) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) {
            throw PythonError();
        }
        PyErr_Clear();
        return false;
    }
    const long number = PyLong_Check(code.get()) ? PyLong_AsLong(code.get()) : -1;
    if (number == -1 && PyErr_Occurred() != nullptr) {
        throw PythonError();
    }
    return number == error_sharing_violation || number == error_access_denied;
}

// After a failed call: raises `error` again unless it is a sharing violation
// and the time for them, which the first one starts, has not run out.
// deadline = deadline or time.monotonic() + sharing_seconds
void give_up_unless_retrying(PyObject* module, Ref& error, Ref& deadline) {
    bool retry = is_sharing_violation(module, error.get());
    if (retry) {
        Ref time = require(Ref::steal(PyImport_Import(names(module).time)));
        Ref now = call_method(time, names(module).monotonic, {});
        if (!deadline) {
            Ref bound = new_int(sharing_seconds);
            deadline = add(now, bound);
        }
        retry = compare(now, deadline, Py_LT);
    }
    if (!retry) {
        PyErr_SetRaisedException(error.release());
        throw PythonError();
    }
}

}  // namespace

Ref os_call_retrying(PyObject* module, PyObject* function, Args args) {
    Ref deadline;  // empty until the first sharing violation
    for (;;) {
        Ref error;
        try {
            return os_call(module, function, args);
        } catch (const PythonError&) {
            error = Ref::steal(PyErr_GetRaisedException());
        }
        give_up_unless_retrying(module, error, deadline);
        // time.sleep(sharing_pause_seconds)
        Ref time = require(Ref::steal(PyImport_Import(names(module).time)));
        Ref pause = new_float(sharing_pause_seconds);
        call_method(time, names(module).sleep, {pause});
    }
}

void remove_if_there(PyObject* module, PyObject* path) {
    returns_unless(PyExc_FileNotFoundError,
                   [&] { os_call_retrying(module, names(module).remove, {path}); });
}

Ref os_call(PyObject* module, PyObject* function, Args args) {
    return call_global_attr(module, names(module).os, function, args);
}

Ref os_path_call(PyObject* module, PyObject* function, Args args) {
    Ref os = load_global(module, names(module).os);
    Ref path = get_attr(os, names(module).path);
    return call_method(path, function, args);
}

Ref read_lines(PyObject* module, PyObject* path) {
    return read_with(module, path, names(module).readlines);
}

Ref read_text(PyObject* module, PyObject* path) {
    return read_with(module, path, names(module).read);
}

Ref Temporary::open(PyObject* module, PyObject* real, PyObject* mode) {
    // pid = os.getpid()
    Ref pid = os_call(module, names(module).getpid, {});
    constexpr Py_ssize_t attempts = 100;
    for (Py_ssize_t n = 0;; ++n) {
        name_.reset();
        os_name_.reset();
        // tmp = real + f".Add_strategy_Sorvane-{pid}-{n}.tmp"  (os.fsencode of the suffix for
        // a bytes path): a name that no host file has, see remove_stale_temporaries
        Ref suffix = require(Ref::steal(PyUnicode_FromFormat(
            "%U%S-%zd%U", names(module).tmp_infix, pid.get(), n, names(module).tmp_suffix)));
        if (PyBytes_Check(real)) {
            suffix = os_call(module, names(module).fsencode, {suffix});
        }
        Ref tmp = add(real, suffix);
        os_name_ = os_name(tmp.get());
        name_ = tmp;
        // open(tmp, mode); another name while that one exists
        try {
            made_ = true;
            return call_global(module, names(module).open, {tmp, mode});
        } catch (const PythonError&) {
            const bool exists = PyErr_ExceptionMatches(PyExc_FileExistsError) != 0;
            if (exists) {
                made_ = false;  // another's file
            }
            if (n + 1 == attempts || !exists) {
                throw;
            }
            PyErr_Clear();
        }
    }
}

Temporary::~Temporary() {
    if (made_ && os_name_) {
        remove_by_system(os_name_.get());
    }
}

Ref writable_mode(PyObject* module, PyObject* path, Ref& real) {
    // A file that cannot be opened for writing as it is fails here with the
    // runtime's own error, as a plain open(path, "w") would; appending
    // nothing leaves it unchanged.
    // open(path, "a").close()
    Ref probe = call_global(module, names(module).open, {path, names(module).mode_a});
    call_method(probe, names(module).close, {});
    // mode = stat.S_IMODE(os.stat(path).st_mode)
    Ref status = os_call(module, names(module).stat, {path});
    Ref st_mode = get_attr(status, names(module).st_mode);
    Ref mask = new_int(07777);
    Ref mode = require(Ref::steal(PyNumber_And(st_mode.get(), mask.get())));
    // The temporary file lies beside the file itself, also behind a link, so
    // that the replacement is a rename within one folder.
    // real = os.path.realpath(path)
    real = os_path_call(module, names(module).realpath, {path});
    return mode;
}

void fill_temporary(PyObject* module, const Temporary& tmp, PyObject* file, PyObject* method,
                    PyObject* content, PyObject* mode) {
    ClosingBlock block(file, names(module).close);
    call_method(file, method, {content});
    block.exit();
    os_call(module, names(module).chmod, {tmp.name(), mode});
}

void replace_file(PyObject* module, PyObject* path, PyObject* pieces) {
    Ref real;
    Ref mode = writable_mode(module, path, real);
    // On failure the original is untouched; only the temporary file goes,
    // also one that open(tmp, "x") made before it failed.
    Temporary tmp;
    Ref file = tmp.open(module, real.get(), names(module).mode_x);
    fill_temporary(module, tmp, file.get(), names(module).writelines, pieces, mode.get());
    os_call_retrying(module, names(module).replace, {tmp.name(), real});
    tmp.keep();
}

}  // namespace sorvane::patcher
