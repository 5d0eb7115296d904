// The installation's lock between processes, and the removal of temporary
// files that ended processes left behind.
//
// Two hosts that start at the same moment both import the module, and each
// edit checks whether the file already holds its block, then writes. The
// check and the write of one edit are made under a lock file beside the host's
// file, `<real path>.lock`, created with exclusive creation (os.open with
// O_CREAT | O_EXCL, which is atomic on every platform the runtime supports)
// and removed after the edit. It holds the owner's process id.
//
// A lock is stale, and is taken over, when its owner no longer runs or when it
// is older than `stale_seconds` (an edit holds it for milliseconds; the age
// covers a process id that the system gave to a new process, and a lock whose
// owner died before writing its id). Whether a process runs is asked through
// the runtime: on POSIX os.kill(pid, 0) (ProcessLookupError: gone;
// PermissionError: runs under another user); on Windows, where os.kill would
// end the process, _winapi.OpenProcess and GetExitCodeProcess (STILL_ACTIVE).
// A takeover is itself made under `<lock>.break`, created the same way, so
// that two processes never both remove a lock and then each create their own.
//
// A lock that cannot be created for another reason (a read-only folder, a
// name too long) leaves the edit unlocked: the edit meets the same problem and
// reports it as it always did. No error of the Exception family from the lock
// or from the clean-up stops an edit or fails the import.
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

constexpr double stale_seconds = 30.0;
constexpr double retry_seconds = 0.01;
constexpr long process_query_limited_information = 0x1000;
constexpr long still_active = 259;

// Runs `fn`; an error of the Exception family is dropped (false), any other passes on.
template <class Fn>
bool unless_exception(Fn&& fn) {
    return returns_unless(PyExc_Exception, std::forward<Fn>(fn));
}

// os.path.realpath(path) + suffix, the suffix os.fsencode'd for a bytes path
Ref beside(PyObject* module, PyObject* path, PyObject* suffix) {
    Ref real = os_path_call(module, names(module).realpath, {path});
    Ref tail = Ref::borrow(suffix);
    if (PyBytes_Check(real.get())) {
        tail = os_call(module, names(module).fsencode, {tail});
    }
    return add(real, tail);
}

// _winapi.OpenProcess(...) answers, then GetExitCodeProcess(handle) == STILL_ACTIVE
bool windows_process_runs(PyObject* module, PyObject* pid) {
    Ref winapi = require(Ref::steal(PyImport_Import(names(module).winapi)));
    Ref access = new_int(process_query_limited_information);
    Ref handle;
    try {
        handle = call_method(winapi, names(module).open_process, {access, Py_False, pid});
    } catch (const PythonError&) {
        // ERROR_ACCESS_DENIED: it runs; any other error (no such process): gone
        if (PyErr_ExceptionMatches(PyExc_OSError) == 0) {
            throw;
        }
        const bool denied = PyErr_ExceptionMatches(PyExc_PermissionError) != 0;
        PyErr_Clear();
        return denied;
    }
    Ref code;
    try {
        code = call_method(winapi, names(module).get_exit_code_process, {handle});
    } catch (const PythonError&) {
        clean_up_keeping_error([&] { call_method(winapi, names(module).close_handle, {handle}); });
        throw;
    }
    call_method(winapi, names(module).close_handle, {handle});
    Ref active = new_int(still_active);
    return compare_as_container(code, active, Py_EQ);
}

// Whether a process with id `pid` runs.
bool process_runs(PyObject* module, PyObject* pid) {
    Ref os = load_global(module, names(module).os);
    Ref os_name = get_attr(os, names(module).name);
    if (PyUnicode_Check(os_name.get()) && PyUnicode_Compare(os_name.get(), names(module).nt) == 0) {
        return windows_process_runs(module, pid);
    }
    // os.kill(pid, 0): ProcessLookupError, gone; PermissionError, another user's
    Ref zero = new_int(0);
    try {
        call_method(os, names(module).kill, {pid, zero});
        return true;
    } catch (const PythonError&) {
        if (PyErr_ExceptionMatches(PyExc_ProcessLookupError) != 0) {
            PyErr_Clear();
            return false;
        }
        if (PyErr_ExceptionMatches(PyExc_PermissionError) != 0) {
            PyErr_Clear();
            return true;
        }
        throw;
    }
}

// int(bytes.decode("ascii", "replace")), None when the text holds no id
Ref parse_owner(PyObject* bytes) {
    Ref text = require(Ref::steal(PyUnicode_FromEncodedObject(bytes, "ascii", "replace")));
    Ref owner = Ref::steal(PyLong_FromUnicodeObject(text.get(), 10));
    if (owner) {
        return owner;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError) == 0) {
        throw PythonError();
    }
    PyErr_Clear();
    return Ref::borrow(Py_None);
}

// The owner's id written in the lock at `lock`, or None when it holds none.
Ref lock_owner(PyObject* module, PyObject* lock) {
    // fd = os.open(lock, os.O_RDONLY)
    Ref os = load_global(module, names(module).os);
    Ref read_only = get_attr(os, names(module).o_rdonly);
    Ref fd = call_method(os, names(module).open, {lock, read_only});
    // try: data = os.read(fd, 64) finally: os.close(fd)
    Ref size = new_int(64);
    Ref data;
    try {
        data = os_call(module, names(module).read, {fd, size});
    } catch (const PythonError&) {
        clean_up_keeping_error([&] { os_call(module, names(module).close, {fd}); });
        throw;
    }
    os_call(module, names(module).close, {fd});
    return parse_owner(data.get());
}

// Whether the owner recorded in the lock no longer runs. A lock holding no id
// is being written, or its owner died before: the age decides.
bool owner_gone(PyObject* module, PyObject* lock) {
    Ref owner = lock_owner(module, lock);
    if (owner.get() == Py_None) {
        return false;
    }
    // Our own id: this single-threaded installation holds no lock now, so it is a leftover.
    Ref own_pid = os_call(module, names(module).getpid, {});
    if (compare_as_container(owner, own_pid, Py_EQ)) {
        return true;
    }
    return !process_runs(module, owner.get());
}

// Whether the lock at `lock` is stale; a lock that is gone is not.
bool is_stale(PyObject* module, PyObject* lock) {
    // if time.time() - os.stat(lock).st_mtime > stale_seconds: stale
    Ref status;
    if (!returns_unless(PyExc_FileNotFoundError,
                        [&] { status = os_call(module, names(module).stat, {lock}); })) {
        return false;
    }
    Ref modified = get_attr(status, names(module).modified_time);
    Ref time = require(Ref::steal(PyImport_Import(names(module).time)));
    Ref now = call_method(time, names(module).time, {});
    Ref age = subtract(now, modified);
    Ref limit = new_float(stale_seconds);
    if (compare(age, limit, Py_GT)) {
        return true;
    }
    bool gone = false;
    return returns_unless(PyExc_FileNotFoundError, [&] { gone = owner_gone(module, lock); }) &&
           gone;
}

// os.remove(path); a file already gone is no error.
void remove_if_there(PyObject* module, PyObject* path) {
    returns_unless(PyExc_FileNotFoundError, [&] { os_call(module, names(module).remove, {path}); });
}

// os.write(fd, f"{os.getpid()}\n".encode("ascii")) and os.close(fd)
void write_owner(PyObject* module, PyObject* fd) {
    try {
        Ref pid = os_call(module, names(module).getpid, {});
        Ref text = require(Ref::steal(PyUnicode_FromFormat("%S\n", pid.get())));
        Ref bytes = require(Ref::steal(PyUnicode_AsASCIIString(text.get())));
        os_call(module, names(module).write, {fd, bytes});
    } catch (const PythonError&) {
        clean_up_keeping_error([&] { os_call(module, names(module).close, {fd}); });
        throw;
    }
    os_call(module, names(module).close, {fd});
}

// fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644), with our
// id written in it: true when made, false when the file exists already.
bool create_exclusive(PyObject* module, PyObject* path) {
    Ref os = load_global(module, names(module).os);
    Ref flags = get_attr(os, names(module).o_creat);
    for (PyObject* name : {names(module).o_excl, names(module).o_wronly}) {
        Ref flag = get_attr(os, name);
        flags = require(Ref::steal(PyNumber_Or(flags.get(), flag.get())));
    }
    Ref mode = new_int(0644);
    Ref fd;
    if (!returns_unless(PyExc_FileExistsError, [&] {
            fd = call_method(os, names(module).open, {path, flags, mode});
        })) {
        return false;
    }
    try {
        write_owner(module, fd.get());
    } catch (const PythonError&) {
        // A lock without our id is taken over by its age; it goes now if it can.
        clean_up_keeping_error([&] { os_call(module, names(module).remove, {path}); });
        throw;
    }
    return true;
}

// Takes the stale lock at `lock` over under `<lock>.break`: true when it was removed.
bool break_stale(PyObject* module, PyObject* lock) {
    Ref breaker = add(lock, names(module).break_suffix);
    if (!create_exclusive(module, breaker.get())) {
        // Another process takes it over; a breaker left by a killed one ages out.
        if (is_stale(module, breaker.get())) {
            remove_if_there(module, breaker.get());
        }
        return false;
    }
    bool removed = false;
    try {
        // again, now that no one else can break it
        if (is_stale(module, lock)) {
            remove_if_there(module, lock);
            removed = true;
        }
    } catch (const PythonError&) {
        clean_up_keeping_error([&] { remove_if_there(module, breaker.get()); });
        throw;
    }
    remove_if_there(module, breaker.get());
    return removed;
}

// time.sleep(retry_seconds)
void sleep_a_little(PyObject* module) {
    Ref time = require(Ref::steal(PyImport_Import(names(module).time)));
    Ref seconds = new_float(retry_seconds);
    call_method(time, names(module).sleep, {seconds});
}

// Creates the lock at `lock`, waiting while another process holds it.
void take_lock(PyObject* module, PyObject* lock) {
    while (!create_exclusive(module, lock)) {
        if (!is_stale(module, lock) || !break_stale(module, lock)) {
            sleep_a_little(module);
        }
    }
}

bool is_ascii_digit(PyObject* text, Py_ssize_t at) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, at);
    return c >= '0' && c <= '9';
}

// The index after the ASCII digits of `text` from `at` on.
Py_ssize_t skip_digits(PyObject* text, Py_ssize_t at) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    while (at < length && is_ascii_digit(text, at)) {
        ++at;
    }
    return at;
}

// The process id in `name` when it is `<base>.<digits>-<digits>.tmp`, else an empty Ref.
Ref temporary_of(PyObject* module, PyObject* name, PyObject* base) {
    if (!PyUnicode_Check(name)) {
        return {};
    }
    // name.startswith(base + ".")
    Ref prefix = add(base, names(module).dot);
    const Py_ssize_t end = PyUnicode_GET_LENGTH(name);
    if (require(PyUnicode_Tailmatch(name, prefix.get(), 0, end, -1)) == 0) {
        return {};
    }
    const Py_ssize_t pid_start = PyUnicode_GET_LENGTH(prefix.get());
    const Py_ssize_t pid_end = skip_digits(name, pid_start);
    if (pid_end == pid_start || pid_end == end || PyUnicode_READ_CHAR(name, pid_end) != '-') {
        return {};
    }
    const Py_ssize_t suffix_start = skip_digits(name, pid_end + 1);
    Ref rest = require(Ref::steal(PyUnicode_Substring(name, suffix_start, end)));
    if (suffix_start == pid_end + 1 ||
        PyUnicode_Compare(rest.get(), names(module).tmp_suffix) != 0) {
        return {};
    }
    // int(name[pid_start:pid_end])
    Ref digits = require(Ref::steal(PyUnicode_Substring(name, pid_start, pid_end)));
    return require(Ref::steal(PyLong_FromUnicodeObject(digits.get(), 10)));
}

// if <name> is a temporary file of a process that no longer runs: os.remove(os.path.join(folder,
// name))
void remove_if_stale(PyObject* module, PyObject* folder, PyObject* base, PyObject* name) {
    Ref pid = temporary_of(module, name, base);
    if (!pid) {
        return;
    }
    // Our own id: none of ours is open now, so it is a leftover of an ended
    // process that had the same id.
    Ref own = os_call(module, names(module).getpid, {});
    if (!compare_as_container(pid, own, Py_EQ) && process_runs(module, pid.get())) {
        return;
    }
    Ref full = os_path_call(module, names(module).join, {folder, name});
    remove_if_there(module, full.get());
}

void remove_stale_in_folder(PyObject* module, PyObject* path) {
    // real = os.path.realpath(path); folder, base = dirname(real), basename(real)
    Ref real = os_path_call(module, names(module).realpath, {path});
    Ref folder = os_path_call(module, names(module).dirname, {real});
    Ref base = os_path_call(module, names(module).basename, {real});
    if (!PyUnicode_Check(base.get())) {
        return;
    }
    Ref listed = os_call(module, names(module).listdir, {folder});
    for_each(listed, [&](const Ref& name) {
        unless_exception([&] { remove_if_stale(module, folder.get(), base.get(), name.get()); });
    });
}

}  // namespace

InstallLock::InstallLock(PyObject* module, PyObject* path) {
    Ref lock;
    // An error of the Exception family leaves the edit unlocked.
    unless_exception([&] {
        lock = beside(module, path, names(module).lock_suffix);
        take_lock(module, lock.get());
        lock_ = std::move(lock);
        module_ = Ref::borrow(module);
    });
}

InstallLock::~InstallLock() {
    if (lock_) {
        // Left with our id should it fail: taken over once this process has ended.
        clean_up_keeping_error([&] { remove_if_there(module_.get(), lock_.get()); });
    }
}

void remove_stale_temporaries(PyObject* module, PyObject* path) {
    unless_exception([&] { remove_stale_in_folder(module, path); });
}

void discard_temporary(PyObject* module, PyObject* tmp) {
    // A failed allocation may stop one attempt; the file must not stay.
    bool removed = false;
    for (int attempt = 0; attempt < 3 && !removed; ++attempt) {
        clean_up_keeping_error([&] {
            remove_if_there(module, tmp);
            removed = true;
        });
    }
}

}  // namespace sorvane::patcher
