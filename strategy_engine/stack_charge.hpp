// The C stack that one level of the estimate or the simulator holds, charged
// to the runtime's C recursion counter.
//
// A wheel may call back into the estimate or the simulator. Each such level
// holds the module's frames and the runtime's frames of the wheel call, while
// the runtime counts it as one or two units of its C recursion limit. On
// Linux x86-64 a level takes about 1.2 KB together; Python 3.12 stops at 1500
// units there, well within a 1 MiB thread stack. From 3.13 on, the limit is
// much larger (10000 on Linux: the runtime expects Python-to-Python calls,
// which take no C stack, to make up most of the depth), and re-entry through
// the module would run a 1 MiB stack out (a segfault) before the limit is
// reached. So each level also enters the runtime's recursion guard as many
// times again as its stack is worth on a 1 MiB stack holding the whole limit;
// the runtime then raises its RecursionError in time.
//
// On 64-bit Windows every call reserves 32 bytes of home space and saves the
// callee-saved XMM registers in its own frame: a level of the simulator's
// re-entry took 2144 bytes measured between two levels' wheel calls (the
// estimate's 2384), against 1888 and 2112 for a mingw-w64 build. There a
// level is charged as 3 KB, also under 3.12, whose limit of 1500 units
// (C_RECURSION_LIMIT) would not stop a re-entry that takes one unit a level
// before the runtime's Python frame limit of 1000: 1000 levels of 2.1 KB do
// not fit in the stack of a 1 MiB thread. (The runtime passes a thread's
// stack size to Windows as the size to commit, and the stack reserved is the
// larger of it and python.exe's 2,000,000 bytes: a level more than 2 KB
// overflows it, whether the thread asked for 1 or 2 MiB.)
#pragma once

#include "../common/runtime.hpp"

namespace sorvane {

class StackCharge {
public:
#if defined(Py_C_RECURSION_LIMIT)
    static constexpr long long limit_units = Py_C_RECURSION_LIMIT;
#elif defined(_WIN64)
    static constexpr long long limit_units = C_RECURSION_LIMIT;
#else
    static constexpr long long limit_units = 0;  // 3.12 elsewhere: the limit fits the stack
#endif
#if defined(_WIN64)
    // bytes of one level, with a margin; the stack that holds the whole limit
    static constexpr long long level_bytes = 3072;
#else
    static constexpr long long level_bytes = 1536;
#endif
    static constexpr long long stack_bytes = 1LL << 20;
    static constexpr int extra_units =
        limit_units == 0
            ? 0
            : static_cast<int>((level_bytes * limit_units + stack_bytes - 1) / stack_bytes - 1);

    // Enters the guard; throws RecursionError when the limit is reached.
    StackCharge() {
        on_failure(
            [this] {
                for (; entered_ < extra_units; ++entered_) {
                    require(Py_EnterRecursiveCall(" while calling a Python object") != 0 ? -1 : 0);
                }
            },
            [this]() noexcept { leave(); });
    }
    StackCharge(const StackCharge&) = delete;
    StackCharge& operator=(const StackCharge&) = delete;
    ~StackCharge() { leave(); }

private:
    void leave() noexcept {
        for (; entered_ > 0; --entered_) {
            Py_LeaveRecursiveCall();
        }
    }

    int entered_ = 0;
};

}  // namespace sorvane
