// The p-quantile (0 to 1) of a list of timings, for the benchmarks' medians and tails.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace vqbench {

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

} // namespace vqbench
