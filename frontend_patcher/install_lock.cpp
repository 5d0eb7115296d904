// The installation's lock between host starts, and the removal of the
// temporary files that interrupted edits left behind.
//
// Two hosts that start at the same moment both import the module, and each
// edit checks whether the file already holds its block, then writes. The four
// edits of one installation run under one lock: a lock of the operating
// system on the empty file `<real path of index.html>.lock`, which stays
// beside the page. The kernel holds such a lock for an open file and drops it
// when the file is closed or its owner ends, however it ends: no owner id is
// written, no age is read, nothing is ever taken over.
//
// POSIX: flock(2), which belongs to the open file description, so that two
// interpreters of one process, each with its own os.open, exclude each other
// too (fcntl's record locks belong to the process and would not). Windows:
// LockFileEx on the first byte, whatever the file position. The file is
// opened through the module's `os` like every other file, and locked through
// the operating system's own calls rather than the runtime's `fcntl` module:
// that one is a separate extension module on POSIX builds, which a frozen
// host's bundle may lack (its analysis sees no import of it), and the lock
// must not depend on what a bundle holds. On Windows the file's handle comes
// from the runtime's built-in `msvcrt`, so that the descriptor is read by the
// C library that made it.
//
// The lock is asked for without blocking; while another start holds it the
// installation says so once and asks again after a short pause, in
// time.sleep, which lets other threads and interpreters run meanwhile. After
// `wait_seconds` it gives up: the edits are not made, and the installation
// reports one "An error occurred: ..." line.
//
// The lock file is opened without following a link at its path (O_NOFOLLOW;
// on Windows a reparse point there is refused), so that no start creates or
// locks a file elsewhere. After the lock is taken, and again right before the
// edits change a file, the start checks that the file it locked is still the
// one at the lock's path (the same device and file number): one that was
// removed or replaced meanwhile no longer excludes the next start, which
// makes and locks a new file; the start then locks that one, and works its
// edits out again under it. A lock path that cannot be opened (a folder, a
// file that cannot be written, a link, a folder where the file cannot be
// made) is reported in one line naming it and the reason; that start, like
// one on a file system without such locks, makes its edits unlocked. Where
// neither front-end file exists there is nothing to install into and no lock
// file is made.
#include <algorithm>
#include <cerrno>
#include <iterator>

#include "patcher.hpp"
#include "windows_api.hpp"

#ifndef _WIN32
#include <sys/file.h>
#endif

namespace sorvane::patcher {

namespace {

constexpr long wait_seconds = 60;
constexpr double poll_seconds = 0.05;

enum class Attempt { held, busy, unsupported };

using Text = PyObject* PatcherState::*;

// The rounds in which the lock file may be replaced under a start that took its lock.
constexpr int lock_rounds = 100;

// os.path.realpath(path) + suffix, the suffix os.fsencode'd for a bytes path
Ref beside(PyObject* module, PyObject* path, PyObject* suffix) {
    Ref real = os_path_call(module, names(module).realpath, {path});
    Ref tail = Ref::borrow(suffix);
    if (PyBytes_Check(real.get())) {
        tail = os_call(module, names(module).fsencode, {tail});
    }
    return add(real, tail);
}

// os.path.exists(path)
bool exists(PyObject* module, PyObject* path) {
    return truth(os_path_call(module, names(module).exists, {path}));
}

#ifdef _WIN32
constexpr long reparse_point = FILE_ATTRIBUTE_REPARSE_POINT;
#endif

// os.lstat(lock).st_file_attributes & FILE_ATTRIBUTE_REPARSE_POINT, where the
// path exists: os.open has no way on Windows not to follow a link.
bool is_reparse_point([[maybe_unused]] PyObject* module, [[maybe_unused]] PyObject* lock) {
#ifdef _WIN32
    Ref status;
    if (!returns_unless(PyExc_FileNotFoundError,
                        [&] { status = os_call(module, names(module).lstat, {lock}); })) {
        return false;
    }
    Ref attributes = get_attr(status, names(module).st_file_attributes);
    const long bits = PyLong_AsLong(attributes.get());
    if (bits == -1 && PyErr_Occurred() != nullptr) {
        throw PythonError();
    }
    return (bits & reparse_point) != 0;
#else
    return false;
#endif
}

// os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644): the same file
// for every start, never the target of a link at its path. Where it cannot be
// opened, an empty Ref, and `reason` says why.
Ref open_lock(PyObject* module, PyObject* lock, Ref& reason) {
    const char* link = "it is a symbolic link";
    if (is_reparse_point(module, lock)) {
        reason = require(Ref::steal(PyUnicode_FromString(link)));
        return {};
    }
    Ref os = load_global(module, names(module).os);
    Ref read_write = get_attr(os, names(module).o_rdwr);
    Ref create = get_attr(os, names(module).o_creat);
    Ref flags = require(Ref::steal(PyNumber_Or(read_write.get(), create.get())));
#ifndef _WIN32
    Ref no_follow = get_attr(os, names(module).o_nofollow);
    flags = require(Ref::steal(PyNumber_Or(flags.get(), no_follow.get())));
#endif
    Ref mode = new_int(0644);
    Ref fd;
    returns_unless(
        PyExc_OSError,
        [&] {
            fd = call_method(os, names(module).open, {lock, flags, mode});
        },
        [&](const Ref& error) {
            // error.strerror, or the text of the error where it has none
            Ref text = Ref::steal(PyObject_GetAttrString(error.get(), "strerror"));
            Ref number = require(Ref::steal(PyObject_GetAttrString(error.get(), "errno")));
#ifndef _WIN32
            if (PyLong_Check(number.get()) && PyLong_AsLong(number.get()) == ELOOP) {
                reason = require(Ref::steal(PyUnicode_FromString(link)));
                return;
            }
#endif
            if (!text) {
                throw PythonError();
            }
            reason =
                PyUnicode_Check(text.get()) ? text : require(Ref::steal(PyObject_Str(error.get())));
        });
    return fd;
}

// print("Cannot take the lock <lock>: <reason>; the front end is edited without it.")
void report_unusable(PyObject* module, PyObject* lock, PyObject* reason) {
    Ref line = require(Ref::steal(PyUnicode_FromFormat(
        "Cannot take the lock %S: %S; the front end is edited without it.", lock, reason)));
    call_global(module, names(module).print, {line});
}

// (st.st_dev, st.st_ino) of `status` equal to those of `other`
bool same_identity(const Ref& status, const Ref& other, PyObject* module) {
    const Text keys[] = {&PatcherState::st_dev, &PatcherState::st_ino};
    return std::all_of(std::begin(keys), std::end(keys), [&](Text key) {
        Ref mine = get_attr(status, names(module).*key);
        Ref theirs = get_attr(other, names(module).*key);
        return compare(mine, theirs, Py_EQ);
    });
}

// Whether the file open at `fd` is still the one at the lock's path:
// os.fstat(fd) and os.lstat(lock) name the same file.
bool still_at_path(PyObject* module, PyObject* fd, PyObject* lock) {
    Ref open_file = os_call(module, names(module).fstat, {fd});
    Ref at_path;
    if (!returns_unless(PyExc_FileNotFoundError,
                        [&] { at_path = os_call(module, names(module).lstat, {lock}); })) {
        return false;
    }
    return same_identity(open_file, at_path, module);
}

#ifdef _WIN32

// msvcrt.get_osfhandle(fd)
HANDLE file_handle(PyObject* module, PyObject* fd) {
    Ref msvcrt = require(Ref::steal(PyImport_Import(names(module).msvcrt)));
    Ref number = call_method(msvcrt, names(module).get_osfhandle, {fd});
    void* handle = PyLong_AsVoidPtr(number.get());
    if (handle == nullptr && PyErr_Occurred() != nullptr) {
        throw PythonError();
    }
    return handle;
}

[[noreturn]] void raise_windows_error(DWORD error, PyObject* lock) {
    PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, static_cast<int>(error), lock);
    throw PythonError();
}

// One attempt at the lock on `fd`, without waiting.
Attempt try_lock(PyObject* module, PyObject* fd, PyObject* lock) {
    HANDLE handle = file_handle(module, fd);
    OVERLAPPED first_byte{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &first_byte) != 0) {
        return Attempt::held;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        return Attempt::busy;
    }
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
        return Attempt::unsupported;
    }
    raise_windows_error(error, lock);
}

// Gives the lock on `fd` back: closing the handle would too, but only once
// the system gets to it.
void unlock(PyObject* module, PyObject* fd, PyObject* lock) {
    HANDLE handle = file_handle(module, fd);
    OVERLAPPED first_byte{};
    if (UnlockFileEx(handle, 0, 1, 0, &first_byte) == 0) {
        raise_windows_error(GetLastError(), lock);
    }
}

#else

// int(fd)
int descriptor(PyObject* fd) {
    const long number = PyLong_AsLong(fd);
    if (number == -1 && PyErr_Occurred() != nullptr) {
        throw PythonError();
    }
    return static_cast<int>(number);
}

[[noreturn]] void raise_errno(PyObject* lock) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, lock);
    throw PythonError();
}

// One attempt at the lock on `fd`, without waiting.
Attempt try_lock(PyObject* /*module*/, PyObject* fd, PyObject* lock) {
    if (flock(descriptor(fd), LOCK_EX | LOCK_NB) == 0) {
        return Attempt::held;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) {
        return Attempt::busy;
    }
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
        return Attempt::unsupported;
    }
    raise_errno(lock);
}

// Gives the lock on `fd` back (closing the file would too).
void unlock(PyObject* /*module*/, PyObject* fd, PyObject* lock) {
    if (flock(descriptor(fd), LOCK_UN) != 0) {
        raise_errno(lock);
    }
}

#endif

// print("Waiting for <lock>: another start of the host holds it (at most 60 s).")
void announce_wait(PyObject* module, PyObject* lock) {
    Ref line = require(Ref::steal(
        PyUnicode_FromFormat("Waiting for %S: another start of the host holds it (at most %ld s).",
                             lock, wait_seconds)));
    call_global(module, names(module).print, {line});
}

// The lock on `fd`, waited for while another start holds it; after
// `wait_seconds` TimeoutError.
Attempt wait_for_lock(PyObject* module, PyObject* fd, PyObject* lock) {
    Attempt got = try_lock(module, fd, lock);
    if (got != Attempt::busy) {
        return got;
    }
    announce_wait(module, lock);
    // deadline = time.monotonic() + wait_seconds
    Ref time = require(Ref::steal(PyImport_Import(names(module).time)));
    Ref now = call_method(time, names(module).monotonic, {});
    Ref bound = new_int(wait_seconds);
    Ref deadline = add(now, bound);
    Ref pause = new_float(poll_seconds);
    for (;;) {
        call_method(time, names(module).sleep, {pause});
        got = try_lock(module, fd, lock);
        if (got != Attempt::busy) {
            return got;
        }
        now = call_method(time, names(module).monotonic, {});
        if (compare(now, deadline, Py_GE)) {
            PyErr_Format(PyExc_TimeoutError,
                         "another start of the host held %R for %ld s; the front end is left as "
                         "it was",
                         lock, wait_seconds);
            throw PythonError();
        }
    }
}

// One round on the open lock file `fd`: edits(true) with its lock held, or
// edits(false) where the file system has no such lock. False, nothing edited,
// where the file at the lock's path was replaced before or while the lock was
// held: the next round locks the file now there.
bool locked(PyObject* module, PyObject* fd, PyObject* lock, const Edits& edits) {
    if (wait_for_lock(module, fd, lock) != Attempt::held) {
        edits(false, [] { return true; });
        return true;
    }
    return finally(
        [&] {
            if (!still_at_path(module, fd, lock)) {
                return false;
            }
            return edits(true, [&] { return still_at_path(module, fd, lock); });
        },
        [&] { unlock(module, fd, lock); });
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

// Whether `name` is `<base>.Add_strategy_Sorvane-<digits>-<digits>.tmp`, the
// name of one of the patcher's own temporary files for `base`.
bool is_temporary_of(PyObject* module, PyObject* name, PyObject* base) {
    if (!PyUnicode_Check(name)) {
        return false;
    }
    // name.startswith(base + ".Add_strategy_Sorvane-")
    Ref prefix = add(base, names(module).tmp_infix);
    const Py_ssize_t end = PyUnicode_GET_LENGTH(name);
    if (require(PyUnicode_Tailmatch(name, prefix.get(), 0, end, -1)) == 0) {
        return false;
    }
    const Py_ssize_t first_start = PyUnicode_GET_LENGTH(prefix.get());
    const Py_ssize_t first_end = skip_digits(name, first_start);
    if (first_end == first_start || first_end == end ||
        PyUnicode_READ_CHAR(name, first_end) != '-') {
        return false;
    }
    const Py_ssize_t second_end = skip_digits(name, first_end + 1);
    Ref rest = require(Ref::steal(PyUnicode_Substring(name, second_end, end)));
    return second_end > first_end + 1 &&
           PyUnicode_Compare(rest.get(), names(module).tmp_suffix) == 0;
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
        if (is_temporary_of(module, name.get(), base.get())) {
            Ref full = os_path_call(module, names(module).join, {folder, name});
            remove_if_there(module, full.get());
        }
    });
}

}  // namespace

void with_install_lock(PyObject* module, PyObject* page, PyObject* script, const Edits& edits) {
    if (!exists(module, page) && !exists(module, script)) {
        edits(false, [] { return true; });
        return;
    }
    Ref lock = beside(module, page, names(module).lock_suffix);
    for (int round = 0; round < lock_rounds; ++round) {
        Ref reason;
        Ref fd = open_lock(module, lock.get(), reason);
        if (!fd) {
            report_unusable(module, lock.get(), reason.get());
            edits(false, [] { return true; });
            return;
        }
        const bool done = finally([&] { return locked(module, fd.get(), lock.get(), edits); },
                                  [&] { os_call(module, names(module).close, {fd}); });
        if (done) {
            return;
        }
    }
    PyErr_Format(PyExc_OSError,
                 "%R was replaced %d times while a start held its lock; the front end is left "
                 "as it was",
                 lock.get(), lock_rounds);
    throw PythonError();
}

void remove_stale_temporaries(PyObject* module, PyObject* path) {
    // A clean-up that fails (a folder that cannot be listed) leaves the edit to meet it.
    returns_unless(PyExc_Exception, [&] { remove_stale_in_folder(module, path); });
}

}  // namespace sorvane::patcher
