// Per-file latency: a histogram of fixed log-linear buckets in nanoseconds,
// with the exact least and greatest time beside it, its percentiles, the
// line small-mpi prints per phase and the CSV of its buckets.
//
// The buckets are 1 ns wide below 256 ns; above, each power of two
// [2^k, 2^(k+1)) is cut into kLatencySubBuckets buckets of equal width. A
// bucket is thus at most 1/100 of its lower edge wide from 100 ns on (1/128
// from 128 ns on), up to 2^37 ns (137 s); the last bucket also holds every
// longer time. Recording a time is an index computation, one increment and
// two comparisons: the buckets are allocated once, with the histogram.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Buckets per power of two above kLatencyLinearNs.
constexpr int kLatencySubBuckets = 128;
// Times below this are counted in buckets of 1 ns.
constexpr uint64_t kLatencyLinearNs = 256;
// Times from this on all fall into the last bucket.
constexpr uint64_t kLatencyTopNs = uint64_t{1} << 37;
// 256 one-nanosecond buckets, then 128 for each power of two from 2^8 to
// 2^36.
constexpr int kLatencyBuckets = 256 + (37 - 8) * kLatencySubBuckets;
// The least count of files in a phase for which its p99.9 is printed.
constexpr uint64_t kLatencyP999Files = 1000;

// The bucket that holds a time of `ns` nanoseconds.
inline int latency_bucket(uint64_t ns) {
  if (ns < kLatencyLinearNs) return int(ns);
  if (ns >= kLatencyTopNs) return kLatencyBuckets - 1;
  // ns lies in [2^k, 2^(k+1)) with k >= 8; its 8 leading bits pick the
  // bucket within that power of two.
  int shift = 63 - __builtin_clzll(ns) - 7;
  return shift * kLatencySubBuckets + int(ns >> shift);
}

// The edges of bucket `bucket`: it holds the times t with low <= t < high
// (and, for the last one, every longer time too).
uint64_t latency_bucket_low_ns(int bucket);
uint64_t latency_bucket_high_ns(int bucket);

// The times of one phase: a count per bucket and the exact extremes. An
// empty histogram has min_ns UINT64_MAX and max_ns 0, so that histograms
// merge by the least and the greatest of their extremes.
struct LatencyHistogram {
  std::vector<uint64_t> counts = std::vector<uint64_t>(kLatencyBuckets);
  uint64_t min_ns = UINT64_MAX;
  uint64_t max_ns = 0;
};

inline void record_latency(LatencyHistogram* histogram, uint64_t ns) {
  histogram->counts[latency_bucket(ns)]++;
  if (ns < histogram->min_ns) histogram->min_ns = ns;
  if (ns > histogram->max_ns) histogram->max_ns = ns;
}

// Adds the counts of `from` into `into` and keeps the extremes of both: what
// small-mpi's reduction over the ranks computes.
void merge_latency(LatencyHistogram* into, const LatencyHistogram& from);

// The count of times recorded.
uint64_t latency_count(const LatencyHistogram& histogram);

// The time at or below which at least `per_mille` thousandths of the times
// lie (the smallest such time's rank is per_mille * count / 1000, rounded
// up, at least 1): the upper edge of the bucket that holds it, but never
// more than the exact maximum (which the last bucket reports as its edge).
// 0 for an empty histogram.
uint64_t latency_percentile_ns(const LatencyHistogram& histogram,
                               int per_mille);

// The line small-mpi prints for a phase, in microseconds with one decimal:
//   "latency creat: usec min 412.3 p50 655.1 p90 803.0 p99 1520.7
//   p99.9 8121.0 max 12044.9\n" (on one line). p99.9 is "-" where fewer
// than kLatencyP999Files times were recorded; every figure is "-" where none
// was.
std::string latency_line(const char* phase, const LatencyHistogram& histogram);

// One phase's histogram, as the CSV needs it.
struct PhaseLatency {
  const char* phase;  // its name (Phase::name, "creat")
  const LatencyHistogram* histogram;
};

// Writes the header "phase,low_us,high_us,count", then per phase, in the
// order given, one row per non-empty bucket in ascending order: the phase,
// the bucket's edges in microseconds with three decimals (exact, the edges
// being whole nanoseconds) and its count. Returns false if the stream
// failed, with errno telling why.
bool write_latency_csv(FILE* csv, const std::vector<PhaseLatency>& phases);
