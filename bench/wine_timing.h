// Timing for the benchmark programs that run the Windows DLLs under Wine, where Google
// Benchmark is not built: the median time of one call over a number of rounds.
#ifndef BENCH_WINE_TIMING_H
#define BENCH_WINE_TIMING_H

#include <algorithm>
#include <functional>
#include <vector>

#include <windows.h>

namespace bench {

inline double seconds_now() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Median time of one call, over `rounds` rounds of `per_round` calls.
inline double median_seconds(const std::function<void()> &call, int rounds = 15, int per_round = 20) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const double start = seconds_now();
        for (int i = 0; i < per_round; ++i) call();
        times.push_back((seconds_now() - start) / per_round);
    }
    std::sort(times.begin(), times.end());
    return times[static_cast<size_t>(rounds) / 2];
}

} // namespace bench

#endif
