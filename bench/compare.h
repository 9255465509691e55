// Floor-against-library measurement used by every benchmark here: the two
// paths run in alternating batches inside one benchmark, so that both see the
// same machine state, and the figures are reported as counters per
// operation together with their ratio (library / floor). Medians are the
// headline figures: on a shared machine a batch that was preempted says
// nothing about either path. Means are reported beside them.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

namespace qkbench {

using Clock = std::chrono::steady_clock;
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds per operation of every batch of both paths.
struct Samples {
  std::vector<double> floor, lib;
};

inline double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}
inline double mean(const std::vector<double> &v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Counters: floor_ns and lib_ns (median per operation), ratio = lib / floor
// of the medians, added_ns = lib - floor, ratio_mean of the means; with exchanges_per_op > 0 also
// the exchanges per second of both paths (from the medians).
inline void report(benchmark::State &st, const Samples &s, int exchanges_per_op = 0) {
  const double f = median(s.floor), l = median(s.lib);
  st.counters["floor_ns"] = f * 1e9;
  st.counters["lib_ns"] = l * 1e9;
  st.counters["ratio"] = l / f;
  st.counters["added_ns"] = (l - f) * 1e9;
  st.counters["ratio_mean"] = mean(s.lib) / mean(s.floor);
  if (exchanges_per_op > 0) {
    st.counters["floor_exch_per_s"] = exchanges_per_op / f;
    st.counters["lib_exch_per_s"] = exchanges_per_op / l;
  }
}

template <class Floor, class Lib>
Samples interleave(benchmark::State &st, int batch, Floor &&floor_op, Lib &&lib_op) {
  Samples s;
  bool floor_first = true;
  auto time_batch = [batch](auto &op) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) op();
    return seconds(Clock::now() - start) / batch;
  };
  for (auto _ : st) {
    if (floor_first) {
      s.floor.push_back(time_batch(floor_op));
      s.lib.push_back(time_batch(lib_op));
    } else {
      s.lib.push_back(time_batch(lib_op));
      s.floor.push_back(time_batch(floor_op));
    }
    floor_first = !floor_first;   // neither path always runs on a warm cache
  }
  return s;
}

}  // namespace qkbench
