// The count of spins that a progress display reads (EngineState::spins, the private
// _progress), kept by each run of a session's loop without a step of its own per spin: the
// passes of the loop are added to the count at each pause the run makes anyway, and when
// the run leaves the loop (however it leaves it), less one, its last pass, which finds the
// session over (or hands it on to the generic path) and spins no wheel.
#pragma once

#include "engine.hpp"
#include "interrupt.hpp"

namespace sorvane {

class SpinCount {
public:
    // A loop that counts its passes itself (pass()).
    explicit SpinCount(EngineState& st) noexcept : st_(st) {}
    // A loop whose passes are the ticks of its countdown to the next pause
    // (interrupt::Countdown::left), read from it.
    SpinCount(EngineState& st, const unsigned& left) noexcept
        : st_(st), left_(&left), mark_(left) {}
    SpinCount(const SpinCount&) = delete;
    SpinCount& operator=(const SpinCount&) = delete;
    ~SpinCount() {
        take();
        if (st_.spins > 0) {
            --st_.spins;  // the last pass
        }
    }

    void pass() noexcept { ++passes_; }

    // At a pause, before the countdown starts again: the passes so far are counted.
    void at_pause() noexcept {
        take();
        mark_ = interrupt::ticks_between_pauses;
    }

private:
    void take() noexcept {
        if (left_ != nullptr) {
            passes_ += mark_ - *left_;
            mark_ = *left_;
        }
        st_.spins += passes_;
        passes_ = 0;
    }

    EngineState& st_;
    const unsigned* left_ = nullptr;
    unsigned mark_ = 0;
    unsigned long long passes_ = 0;
};

}  // namespace sorvane
