/*
 * Pins down the latency histogram: its bucket edges, the percentile line, merging and the CSV
 * output. Times enter through record_latency, usually by way of histogram_of, and come back as
 * bucket edges or formatted text that is compared exactly. A percentile is reported as the upper
 * edge of its bucket, limited to the exact maximum kept beside the counts. The expected figures
 * therefore rest on the bucket layout that the first two tests fix, and a change of layout alters
 * many of them.
 */
#include "latency/latency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A data set as groups of equal times.
struct Group {
  uint64_t count;
  uint64_t ns;
};

// Each time is recorded singly, so the histogram's count and extremes come from the same path as
// real use. No groups give an untouched histogram.
LatencyHistogram histogram_of(const std::vector<Group>& groups) {
  LatencyHistogram histogram;
  for (const Group& group : groups)
    for (uint64_t i = 0; i < group.count; i++)
      record_latency(&histogram, group.ns);
  return histogram;
}

// What write_latency_csv writes for `phases`, or "failed".
std::string csv_of(const std::vector<PhaseLatency>& phases) {
  char* text = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&text, &length);
  bool written = write_latency_csv(stream, phases);
  // The stream must be closed before text and length are read, because open_memstream brings them
  // up to date only on a flush or close. The buffer then belongs to this function, which frees it
  // even when the write failed.
  fclose(stream);
  std::string result = written ? std::string(text, length) : "failed";
  free(text);
  return result;
}

}  // namespace

TEST(LatencyBucket, EdgesAroundChosenTimes) {
  // The low edge belongs to the bucket and the high edge does not. Below 256 ns a bucket is 1 ns
  // wide. 1000 lies between 512 and 1024, where 512 / 128 gives 4 ns buckets, hence 1000 to 1004.
  // 50000 lies between 32768 and 65536 with 256 ns buckets, hence 49920 to 50176.
  static const struct {
    uint64_t ns;
    uint64_t low, high;
  } cases[] = {
      {0, 0, 1},
      {100, 100, 101},
      {255, 255, 256},
      // From 256 ns on, 128 buckets per power of two.
      {256, 256, 258},
      {257, 256, 258},
      {511, 510, 512},
      {512, 512, 516},
      {1000, 1000, 1004},
      {50000, 49920, 50176},
      {1000000, 999424, 1003520},
      {100000000000, 99857989632, 100394860544},
      {(uint64_t{1} << 37) - 1, uint64_t{255} << 29, uint64_t{1} << 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    int bucket = latency_bucket(c.ns);
    EXPECT_EQ(latency_bucket_low_ns(bucket), c.low);
    EXPECT_EQ(latency_bucket_high_ns(bucket), c.high);
    // Both ends must map back to the same bucket: low is its first time and high - 1 its last.
    EXPECT_EQ(latency_bucket(c.low), bucket);
    EXPECT_EQ(latency_bucket(c.high - 1), bucket);
  }
  // Longer times than the buckets cover all fall into the last one.
  for (uint64_t ns : {uint64_t{1} << 37, uint64_t{1} << 50, UINT64_MAX})
    EXPECT_EQ(latency_bucket(ns), kLatencyBuckets - 1) << ns;
}

TEST(LatencyBucket, ContiguousAndWithinOnePercentFrom100nsTo100s) {
  EXPECT_EQ(latency_bucket_low_ns(0), 0u);
  // 100000000000 ns is 100 seconds, which the last bucket must reach.
  EXPECT_GE(latency_bucket_high_ns(kLatencyBuckets - 1), 100000000000u);
  for (int bucket = 0; bucket < kLatencyBuckets; bucket++) {
    SCOPED_TRACE(bucket);
    uint64_t low = latency_bucket_low_ns(bucket);
    uint64_t high = latency_bucket_high_ns(bucket);
    ASSERT_LT(low, high);
    // Each bucket must begin where the one before it ends, so no time falls in a gap or in two
    // buckets. The last has no successor to compare with.
    if (bucket + 1 < kLatencyBuckets) {
      ASSERT_EQ(latency_bucket_low_ns(bucket + 1), high);
    }
    ASSERT_EQ(latency_bucket(low), bucket);
    ASSERT_EQ(latency_bucket(high - 1), bucket);
    // At 100 ns the 1 ns width is exactly 1 %. From 256 ns on the worst case is 2 / 256, about 0.8
    // %. Below 100 ns the bound cannot hold with whole nanoseconds.
    if (low >= 100) {
      ASSERT_LE(double(high - low) / double(low), 0.01);
    }
  }
  // What a percentile reports, the bucket's upper edge, is within 1 % of
  // every time the bucket holds, over the whole range.
  for (double t = 100; t <= 1e11; t *= 1.0007) {
    uint64_t ns = uint64_t(t);
    uint64_t reported = latency_bucket_high_ns(latency_bucket(ns));
    // The upper edge is outside the bucket, so it is strictly greater than each time inside.
    ASSERT_GT(reported, ns);
    ASSERT_LE(double(reported - ns) / double(ns), 0.01) << ns;
  }
}

TEST(LatencyLine, PercentilesOfKnownData) {
  // The percentile is picked by rank: p99.9 of 10,000 times is the 9,990th, so 10 slow files leave
  // it fast and 11 do not. 800000 ns falls in a bucket 4096 ns wide that ends at 802816, printed
  // as 802.8. Where that edge would pass the largest time, the maximum is printed instead. With
  // fewer than 1000 times p99.9 is a dash.
  static const struct {
    const char* name;
    std::vector<Group> groups;
    const char* line;
  } cases[] = {
      {"all equal: every figure clamped to the exact maximum",
       {{10000, 655100}},
       "latency creat: usec min 655.1 p50 655.1 p90 655.1 p99 655.1 p99.9 "
       "655.1 max 655.1\n"},
      {"two clusters: p50 the upper edge of the low one's bucket",
       {{6000, 50000}, {4000, 5000000}},
       "latency creat: usec min 50.0 p50 50.2 p90 5000.0 p99 5000.0 p99.9 "
       "5000.0 max 5000.0\n"},
      {"one outlier among 10,000: only the maximum sees it",
       {{9999, 800000}, {1, 100000000}},
       "latency creat: usec min 800.0 p50 802.8 p90 802.8 p99 802.8 p99.9 "
       "802.8 max 100000.0\n"},
      {"10 slow in 10,000: the 9990th is still fast",
       {{9990, 800000}, {10, 100000000}},
       "latency creat: usec min 800.0 p50 802.8 p90 802.8 p99 802.8 p99.9 "
       "802.8 max 100000.0\n"},
      {"11 slow in 10,000: the 9990th is slow",
       {{9989, 800000}, {11, 100000000}},
       "latency creat: usec min 800.0 p50 802.8 p90 802.8 p99 802.8 p99.9 "
       "100000.0 max 100000.0\n"},
      {"100 slow in 10,000: p99 still fast",
       {{9900, 800000}, {100, 100000000}},
       "latency creat: usec min 800.0 p50 802.8 p90 802.8 p99 802.8 p99.9 "
       "100000.0 max 100000.0\n"},
      {"101 slow in 10,000",
       {{9899, 800000}, {101, 100000000}},
       "latency creat: usec min 800.0 p50 802.8 p90 802.8 p99 100000.0 "
       "p99.9 100000.0 max 100000.0\n"},
      {"exact extremes, not bucket edges",
       {{1, 412345}, {1000, 655100}, {1, 12044949}},
       "latency creat: usec min 412.3 p50 655.4 p90 655.4 p99 655.4 p99.9 "
       "655.4 max 12044.9\n"},
      {"999 files: no p99.9",
       {{999, 2000}},
       "latency creat: usec min 2.0 p50 2.0 p90 2.0 p99 2.0 p99.9 - max "
       "2.0\n"},
      {"1000 files: p99.9",
       {{1000, 2000}},
       "latency creat: usec min 2.0 p50 2.0 p90 2.0 p99 2.0 p99.9 2.0 max "
       "2.0\n"},
      {"a single file",
       {{1, 1500}},
       "latency creat: usec min 1.5 p50 1.5 p90 1.5 p99 1.5 p99.9 - max "
       "1.5\n"},
      {"times beyond the buckets: the last one, whose edge is the maximum",
       {{2, 90000}, {1, 200000000000}},
       "latency creat: usec min 90.0 p50 90.1 p90 200000000.0 p99 "
       "200000000.0 p99.9 - max 200000000.0\n"},
      {"no file",
       {},
       "latency creat: usec min - p50 - p90 - p99 - p99.9 - max -\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyHistogram histogram = histogram_of(c.groups);
    EXPECT_EQ(latency_line("creat", histogram), c.line);
  }
}

TEST(LatencyLine, EvenlySpreadTimes) {
  // 1 ... 1000 us: each percentile the upper edge of its own value's bucket.
  LatencyHistogram histogram;
  for (uint64_t us = 1; us <= 1000; us++) record_latency(&histogram, us * 1000);
  EXPECT_EQ(histogram.min_ns, 1000u);
  EXPECT_EQ(histogram.max_ns, 1000000u);
  // The second argument is in thousandths, so 500 asks for p50. The 500th time is 500000 ns, in a
  // bucket 2048 ns wide that ends at 245 * 2048 = 501760.
  EXPECT_EQ(latency_percentile_ns(histogram, 500), 501760u);
  EXPECT_EQ(latency_percentile_ns(histogram, 900), 901120u);
  EXPECT_EQ(latency_percentile_ns(histogram, 990), 991232u);
  EXPECT_EQ(latency_percentile_ns(histogram, 999), 999424u);
  EXPECT_EQ(latency_line("delete", histogram),
            "latency delete: usec min 1.0 p50 501.8 p90 901.1 p99 991.2 "
            "p99.9 999.4 max 1000.0\n");
}

TEST(LatencyMerge, RanksSumToTheWholeJob) {
  // Four ranks' times, one of them with no file, merged as small-mpi's
  // reduction does: the same histogram as all the times recorded in one.
  const std::vector<std::vector<Group>> ranks = {
      {{300, 12000}, {2, 4000000}},
      {{500, 9000}},
      {},
      {{199, 15000}, {1, 700}},
  };
  LatencyHistogram merged;
  std::vector<Group> everything;
  for (const auto& groups : ranks) {
    // The third rank has no times. Merging it must add no counts and leave the minimum and maximum
    // alone.
    merge_latency(&merged, histogram_of(groups));
    everything.insert(everything.end(), groups.begin(), groups.end());
  }
  LatencyHistogram whole = histogram_of(everything);
  EXPECT_EQ(merged.counts, whole.counts);
  // 302 + 500 + 0 + 200 times.
  EXPECT_EQ(latency_count(merged), 1002u);
  EXPECT_EQ(merged.min_ns, 700u);
  EXPECT_EQ(merged.max_ns, 4000000u);
  // In order there are one time of 0.7 us, 500 of 9, 300 of 12, 199 of 15 and two of 4000. The
  // p99.9 rank is 1000.998, rounded up to the 1001st, which is the first of the two slow ones.
  EXPECT_EQ(latency_line("read", merged),
            "latency read: usec min 0.7 p50 9.0 p90 15.0 p99 15.0 p99.9 "
            "4000.0 max 4000.0\n");
  // Ranks with no file leave the extremes of an empty job as they were.
  LatencyHistogram empty;
  merge_latency(&empty, LatencyHistogram());
  // These are the starting values: any recorded time is at most UINT64_MAX and at least 0, so the
  // first one replaces them correctly.
  EXPECT_EQ(empty.min_ns, UINT64_MAX);
  EXPECT_EQ(empty.max_ns, 0u);
  EXPECT_EQ(latency_count(empty), 0u);
}

TEST(LatencyCsv, EveryNonEmptyBucketPerPhase) {
  LatencyHistogram creat = histogram_of({{3, 100}, {1, 1000000}});
  LatencyHistogram read;
  // 2 to the 40th ns is past the last bucket. Its row shows that bucket's edges, up to 2 to the
  // 37th ns, and not the time itself.
  LatencyHistogram deleted = histogram_of({{2, 512}, {1, uint64_t{1} << 40}});
  // The read histogram is empty and adds no row. The phases hold pointers, so the histograms must
  // outlive the call.
  EXPECT_EQ(csv_of({{"creat", &creat}, {"read", &read}, {"delete", &deleted}}),
            "phase,low_us,high_us,count\n"
            "creat,0.100,0.101,3\n"
            "creat,999.424,1003.520,1\n"
            "delete,0.512,0.516,2\n"
            "delete,136902082.560,137438953.472,1\n");
  // With no phases the header line is still written.
  EXPECT_EQ(csv_of({}), "phase,low_us,high_us,count\n");

  // A stream that cannot be written is reported.
  FILE* read_only = fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  EXPECT_FALSE(write_latency_csv(read_only, {{"creat", &creat}}));
  fclose(read_only);
}
