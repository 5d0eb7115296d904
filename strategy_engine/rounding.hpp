// round2: the runtime's round(x, 2). Integers come back unchanged, reals are
// rounded by their exact binary value with ties to even, any other number
// through its own __round__.
#pragma once

#include <cstdint>
#include <cstring>

#include "../common/runtime.hpp"

namespace sorvane {

// round(x, 2); throws PythonError. An exact int is its own result (int.__round__
// with ndigits >= 0 gives back the very int), an exact float within round2_exact's
// range is rounded natively (the float that round would make), anything else goes
// through the runtime's round.
Ref round2(Borrowed x);

// round(x, 2) of a double through the runtime.
double round2_runtime(double x);

// round(x, 2) of a double computed natively, without going through text.
// Gives false, leaving `out` alone, where it does not apply: NaN, infinities
// and |x| >= 2**46.
//
// The runtime rounds the exact binary value of x to 2 decimal places, ties to
// even, and converts the decimal result back to the nearest double. With
// x = ±m * 2**e (m < 2**53) the decimal result is N / 100 where
// N = round_half_even(m * 100 * 2**e), an integer computed exactly below in 64
// bits (m * 100 < 2**60). For |x| < 2**46, N < 2**53, so N / 100.0 is one
// correctly rounded division of exact doubles, which is the nearest double to
// N / 100: the runtime's result. The sign is kept also when N is 0
// (round(-0.001, 2) is -0.0).
inline bool round2_exact(double x, double& out) noexcept {
    constexpr double exact_bound = 70368744177664.0;  // 2**46
    if (!(x < exact_bound && x > -exact_bound)) {     // also NaN
        return false;
    }
    // A multiple of 1/4 (balances of whole and half units) is its own result:
    // m * 100 * 2**e = 25 * (4x) is then an integer, and N / 100 is x itself.
    const double quarters = x * 4.0;  // exact
    if (static_cast<double>(static_cast<long long>(quarters)) == quarters) {
        out = x;
        return true;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074;  // subnormals
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    // |x| < 2**46 with a 53-bit mantissa: exponent <= -7, a right shift.
    const std::uint64_t scaled = mantissa * 100;
    const int shift = -exponent;
    std::uint64_t n = 0;
    if (shift < 64) {
        n = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (n & 1) != 0)) {
            ++n;
        }
    }  // else scaled < 2**60 <= 2**(shift - 1): less than one half, N = 0
    const double rounded = static_cast<double>(n) / 100.0;
    out = negative ? -rounded : rounded;
    return true;
}

// round(x, 2) of a double: round2_exact, else the runtime.
inline double round2_double(double x) {
    double out = 0.0;
    return round2_exact(x, out) ? out : round2_runtime(x);
}

// Lets go of the cached builtin round while the interpreter it came from still
// runs (its end, see interpreter_claim.hpp); the next use fetches it anew.
void forget_builtin_round() noexcept;

}  // namespace sorvane
