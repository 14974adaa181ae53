// A latency histogram for the benchmarks that report percentiles (the expiry pass's hits, the
// reads beside refreshes): buckets of about 3 % relative width, the maximum kept exactly.
#ifndef TARNIX_BENCH_HISTOGRAM_H_
#define TARNIX_BENCH_HISTOGRAM_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Counts of non-negative nanosecond values in buckets of about 3 % relative width (exact below
// 64 ns); the maximum is kept exactly.
class Histogram {
 public:
  void Record(int64_t ns) {
    const uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    ++counts_[Bucket(v)];
    ++total_;
    max_ = std::max(max_, v);
  }
  // The smallest bucket value with at least fraction `p` of the values at or below it, in us.
  double PercentileUs(double p) const {
    if (total_ == 0) return 0;
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(p * total_ + 0.999999));
    uint64_t seen = 0;
    for (size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      if (seen >= rank) return std::min<double>(Middle(b), max_) / 1e3;
    }
    return max_ / 1e3;
  }
  double MaxUs() const { return max_ / 1e3; }
  // Adds another histogram's values to this one.
  void Merge(const Histogram& other) {
    for (size_t b = 0; b < counts_.size(); ++b) counts_[b] += other.counts_[b];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }
  uint64_t Total() const { return total_; }

 private:
  // Values below 64 have a bucket each; above, 32 buckets per power of two.
  static size_t Bucket(uint64_t v) {
    if (v < 64) return v;
    const int shift = 63 - __builtin_clzll(v) - 5;
    return 32 * shift + (v >> shift);
  }
  static double Middle(size_t b) {
    if (b < 64) return static_cast<double>(b);
    const int shift = static_cast<int>(b / 32) - 1;
    const uint64_t low = (b - 32 * shift) << shift;
    return low + ((uint64_t{1} << shift) - 1) / 2.0;
  }

  std::vector<uint64_t> counts_ = std::vector<uint64_t>(32 * 64);
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};

}  // namespace bench

#endif  // TARNIX_BENCH_HISTOGRAM_H_
