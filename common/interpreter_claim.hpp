// One interpreter at a time per module.
//
// The modules keep process-wide state (the patcher's module object, which
// later imports hand out; the engine's cached `round` and dict watcher)
// that belongs to one interpreter. Isolated sub-interpreters refuse
// the modules, as they declare that several interpreters are not supported;
// legacy ones (Py_NewInterpreter, the "legacy" configuration) do not check
// that. So the first interpreter whose import completes (the engine), or
// whose body starts (the patcher, whose body edits files), claims the module:
// an import in any other interpreter fails with ImportError while the claim
// holds. The claim ends when that interpreter ends (an exit callback of the
// interpreter, run while it still runs, lets the module drop its state), and
// the next interpreter to import the module claims it afresh.
#pragma once

#include <cstdint>

#include "runtime.hpp"

namespace sorvane {

struct InterpreterClaim {
    const char* module_name;
    void (*on_release)() noexcept;  // drops the module's state; the owner still runs
    std::int64_t owner = -1;
    std::int64_t registered = -1;  // the last interpreter whose end releases the claim
};

// Returns when the current interpreter may load the module (it holds the
// claim, or no one does); else throws ImportError.
void check_claim(const InterpreterClaim& claim);

// Claims the module for the current interpreter (once its import completed,
// or, for a module whose body must not run in a second interpreter at all,
// before the body); throws ImportError when another interpreter holds it.
void take_claim(InterpreterClaim& claim);

// Gives up the current interpreter's claim of a module whose body failed:
// the module keeps no state, and the next import, in any interpreter, starts over.
void drop_claim(InterpreterClaim& claim) noexcept;

}  // namespace sorvane
