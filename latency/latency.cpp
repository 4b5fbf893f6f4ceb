/*
 * Turns bucket numbers back into time edges, the inverse of latency_bucket, and builds the
 * percentiles, the printed line and the CSV on them. Edges stay whole nanoseconds throughout;
 * microseconds appear only when text is written. Percentiles walk the counts upwards and are
 * capped by the exact maximum, so they are upper bounds as fine as the buckets.
 */
#include "latency.h"

#include <algorithm>
#include <cinttypes>

namespace {

// The edges of a bucket from 256 ns on: its position within its power of
// two (128 ... 255) shifted by that power's width.
int bucket_shift(int bucket) { return bucket / kLatencySubBuckets - 1; }
// Bucket 300 has shift 300 / 128 - 1 = 1 and position 300 - 128 = 172, so it spans 172 << 1 = 344
// up to 346 ns.
uint64_t bucket_position(int bucket) {
  return uint64_t(bucket - bucket_shift(bucket) * kLatencySubBuckets);
}

// Microseconds with one decimal, rounded as printf rounds.
std::string usec(uint64_t ns) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", double(ns) / 1000);
  return text;
}

}  // namespace

uint64_t latency_bucket_low_ns(int bucket) {
  if (uint64_t(bucket) < kLatencyLinearNs) return uint64_t(bucket);
  return bucket_position(bucket) << bucket_shift(bucket);
}

uint64_t latency_bucket_high_ns(int bucket) {
  // Bucket 255 ends at 256, exactly where bucket 256 begins, so the linear and the shifted ranges
  // meet without a gap.
  if (uint64_t(bucket) < kLatencyLinearNs) return uint64_t(bucket) + 1;
  return (bucket_position(bucket) + 1) << bucket_shift(bucket);
}

void merge_latency(LatencyHistogram* into, const LatencyHistogram& from) {
  for (int bucket = 0; bucket < kLatencyBuckets; bucket++)
    into->counts[bucket] += from.counts[bucket];
  into->min_ns = std::min(into->min_ns, from.min_ns);
  into->max_ns = std::max(into->max_ns, from.max_ns);
}

uint64_t latency_count(const LatencyHistogram& histogram) {
  uint64_t count = 0;
  for (uint64_t in_bucket : histogram.counts) count += in_bucket;
  return count;
}

// The rank rounds up: for 3 times and 500 per mille it is (1500 + 999) / 1000 = 2, the middle one.
// The lower bound of 1 matters for a per_mille of 0.
uint64_t latency_percentile_ns(const LatencyHistogram& histogram,
                               int per_mille) {
  uint64_t count = latency_count(histogram);
  if (count == 0) return 0;
  // In whole numbers, so that the rank is exact for any count.
  uint64_t rank = std::max<uint64_t>(1, (count * per_mille + 999) / 1000);
  uint64_t below = 0;
  int bucket = 0;
  // Stops short of the last bucket, so a rank not reached earlier leaves bucket at that one.
  for (; bucket < kLatencyBuckets - 1; bucket++) {
    below += histogram.counts[bucket];
    if (below >= rank) break;
  }
  // The last bucket has no upper edge but the maximum.
  if (bucket == kLatencyBuckets - 1) return histogram.max_ns;
  // A single time of 344 ns sits in the bucket ending at 346; the cap reports 344.
  return std::min(latency_bucket_high_ns(bucket), histogram.max_ns);
}

std::string latency_line(const char* phase, const LatencyHistogram& histogram) {
  uint64_t count = latency_count(histogram);
  // Without the check on count, an empty histogram would print its UINT64_MAX minimum as a time.
  auto figure = [&](int per_mille) {
    return count ? usec(latency_percentile_ns(histogram, per_mille))
                 : std::string("-");
  };
  std::string p999 = count >= kLatencyP999Files ? figure(999) : "-";
  return std::string("latency ") + phase + ": usec min " +
         (count ? usec(histogram.min_ns) : "-") + " p50 " + figure(500) +
         " p90 " + figure(900) + " p99 " + figure(990) + " p99.9 " + p999 +
         " max " + (count ? usec(histogram.max_ns) : "-") + "\n";
}

bool write_latency_csv(FILE* csv, const std::vector<PhaseLatency>& phases) {
  fprintf(csv, "phase,low_us,high_us,count\n");
  for (const PhaseLatency& phase : phases) {
    const std::vector<uint64_t>& counts = phase.histogram->counts;
    for (int bucket = 0; bucket < kLatencyBuckets; bucket++) {
      if (counts[bucket] == 0) continue;
      uint64_t low = latency_bucket_low_ns(bucket);
      uint64_t high = latency_bucket_high_ns(bucket);
      // The remainder is padded to three digits: 1024 ns must read 1.024, not 1.24.
      fprintf(csv,
              "%s,%" PRIu64 ".%03" PRIu64 ",%" PRIu64 ".%03" PRIu64 ",%" PRIu64
              "\n",
              phase.phase, low / 1000, low % 1000, high / 1000, high % 1000,
              counts[bucket]);
    }
  }
  // Row writes are not checked one by one: the flush forces out buffered rows, and the stream's
  // error flag still holds any earlier failure.
  return fflush(csv) == 0 && !ferror(csv);
}
