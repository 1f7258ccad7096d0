// How densely a sweep visits its points: TARVEX_SWEEP_SAMPLE=k makes it take every kth point (the quick suite
// samples; the full matrix leaves it unset and visits every point).
#pragma once

#include <cstdlib>

namespace tarvex::test {

inline unsigned SweepSample() {
    const char* s = std::getenv("TARVEX_SWEEP_SAMPLE");
    const long k = s != nullptr ? std::strtol(s, nullptr, 10) : 1;
    return k >= 1 && k <= 1000 ? static_cast<unsigned>(k) : 1;
}

} // namespace tarvex::test
