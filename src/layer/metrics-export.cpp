// Pool::Metrics: the raw pool's statistics and the layer's own counts as text in the
// Prometheus text exposition format (one HELP and one TYPE line per family, then its samples).
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "layer/layer-state.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

void WaitHistogram::Observe(int64_t ns) {
  const double seconds = static_cast<double>(ns) / 1e9;
  size_t bucket = 0;
  while (bucket < kBuckets && seconds > kBounds[bucket]) ++bucket;
  counts[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNs.fetch_add(static_cast<uint64_t>(ns > 0 ? ns : 0), std::memory_order_relaxed);
}

}  // namespace detail

namespace {

// A label value as the format writes it: backslash, double quote and newline escaped.
std::string Escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A sample's value as the format writes it: an integer of either sign.
struct Number {
  Number(uint64_t value) { std::snprintf(text, sizeof text, "%" PRIu64, value); }
  Number(int64_t value) { std::snprintf(text, sizeof text, "%" PRId64, value); }
  char text[24];
};

// A sample of a family with one label: the label's value and the sample's.
struct Labelled {
  const char* label;
  Number value;
};

// A histogram of a family with one label: the label's value (ignored without a label), the
// counts per bucket (not cumulative; the last is above every bound) and the sum of the waits.
struct LabelledHistogram {
  const char* label;
  const uint64_t* counts;
  uint64_t sumNs;
};

// Writes the families, one writer per shape: a counter or gauge of one sample, one with a
// sample per value of a label, histograms per value of a label. Every family is its HELP and
// TYPE lines, then its samples; every sample carries the pool's label, if any, first.
class Writer {
 public:
  explicit Writer(std::string_view pool) {
    if (!pool.empty()) poolLabel_ = "pool=\"" + Escaped(pool) + "\"";
  }

  void Counter(const char* name, const char* help, Number value) {
    One(name, "counter", help, value);
  }
  void Gauge(const char* name, const char* help, Number value) { One(name, "gauge", help, value); }
  void CountersBy(const char* name, const char* help, const char* key,
                  std::initializer_list<Labelled> samples) {
    ByLabel(name, "counter", help, key, samples);
  }
  void GaugesBy(const char* name, const char* help, const char* key,
                std::initializer_list<Labelled> samples) {
    ByLabel(name, "gauge", help, key, samples);
  }
  // Each histogram's samples are cumulative `_bucket{le=...}` lines ending in +Inf, then
  // `_sum` and `_count` (the +Inf bucket's value, so that the two always agree). `key` null:
  // no label of the family's own (one histogram).
  void Histograms(const char* name, const char* help, const char* key,
                  std::initializer_list<LabelledHistogram> histograms, const double* boundsSeconds,
                  size_t bounds) {
    Family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    const std::string sum = std::string(name) + "_sum";
    const std::string count = std::string(name) + "_count";
    for (const LabelledHistogram& h : histograms) {
      const std::string labels = key == nullptr ? std::string() : Label(key, h.label);
      const std::string prefix = labels.empty() ? "le=\"" : labels + ",le=\"";
      uint64_t cumulative = 0;
      for (size_t i = 0; i <= bounds; ++i) {
        cumulative += h.counts[i];
        std::string le = "+Inf";
        if (i < bounds) {
          char text[32];
          std::snprintf(text, sizeof text, "%g", boundsSeconds[i]);
          le = text;
        }
        Line(bucket, prefix + le + "\"", Number(cumulative).text);
      }
      char seconds[48];
      std::snprintf(seconds, sizeof seconds, "%.9f", static_cast<double>(h.sumNs) / 1e9);
      Line(sum, labels, seconds);
      Line(count, labels, Number(cumulative).text);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  static std::string Label(const char* key, const char* value) {
    return std::string(key) + "=\"" + value + "\"";
  }
  void Family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void One(const char* name, const char* type, const char* help, const Number& value) {
    Family(name, type, help);
    Line(name, std::string(), value.text);
  }
  void ByLabel(const char* name, const char* type, const char* help, const char* key,
               std::initializer_list<Labelled> samples) {
    Family(name, type, help);
    for (const Labelled& s : samples) Line(name, Label(key, s.label), s.value.text);
  }
  // One sample: `labels` is empty or `key="value",...` (values already safe).
  void Line(std::string_view name, const std::string& labels, const char* value) {
    out_ += name;
    if (!labels.empty() || !poolLabel_.empty()) {
      out_ += '{';
      out_ += poolLabel_;
      if (!labels.empty() && !poolLabel_.empty()) out_ += ',';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  std::string poolLabel_;
  std::string out_;
};

// RPWaitHistogram's bounds in seconds.
struct LockWaitBounds {
  double seconds[RPWaitHistogram::kBounds];
  LockWaitBounds() {
    for (int i = 0; i < RPWaitHistogram::kBounds; ++i) {
      seconds[i] = static_cast<double>(RPWaitHistogram::kBoundNanoseconds[i]) / 1e9;
    }
  }
};

}  // namespace

std::string Pool::Metrics(std::string_view pool) {
  RPPoolStatistics raw{};
  raw_->GetStatistics(raw);  // all zero on a closed pool
  RPWaitHistograms lockWaits{};
  raw_->GetWaitHistograms(lockWaits);
  const LayerStatistics layer = Statistics();
  const ConnectionStatistics duties = DutyStatistics();
  Writer w(pool);

  w.CountersBy("tarnix_hits_total",
               "Acquires that found an object (raw pool statistics, counted while they are on).",
               "kind", {{"shared", raw.readOnly.hits}, {"exclusive", raw.rwUnique.hits}});
  w.CountersBy("tarnix_misses_total",
               "Acquires that found no object and left the caller to build it (raw statistics).",
               "kind", {{"shared", raw.readOnly.misses}, {"exclusive", raw.rwUnique.misses}});
  w.CountersBy("tarnix_builds_total", "Objects handed in after a miss (raw statistics).", "kind",
               {{"shared", raw.readOnly.builds}, {"exclusive", raw.rwUnique.builds}});
  static const LockWaitBounds kLockWaitBounds;
  w.Histograms("tarnix_lock_wait_seconds",
               "Time that acquires slept for a name's lock (raw statistics).", "kind",
               {{"shared", lockWaits.readOnly.counts, raw.readOnly.waitNanoseconds},
                {"exclusive", lockWaits.rwUnique.counts, raw.rwUnique.waitNanoseconds}},
               kLockWaitBounds.seconds, RPWaitHistogram::kBounds);
  w.GaugesBy("tarnix_objects",
             "Objects filed now (scratch: free objects), while raw statistics are on.", "kind",
             {{"shared", raw.readOnly.objects},
              {"exclusive", raw.rwUnique.objects},
              {"scratch", raw.rwScratch.objects}});
  w.CountersBy("tarnix_scratch_gets_total",
               "Scratch gets, by whether a free object was found (raw statistics).", "outcome",
               {{"found", raw.rwScratch.gets}, {"empty", raw.rwScratch.empties}});
  w.Counter("tarnix_scratch_puts_total",
            "Scratch objects put back on a free stack (raw statistics).", raw.rwScratch.puts);
  w.Counter("tarnix_expiry_deletions_total",
            "Shared objects the expiry pass deleted (raw statistics).", raw.expirations);
  w.Counter("tarnix_removal_deletions_total",
            "Shared objects deleted by a removal by name or pattern (raw statistics).",
            raw.removals);

  w.CountersBy("tarnix_shared_evictions_total",
               "Shared objects the layer built that were deleted, by cause.", "cause",
               {{"capacity", layer.evictedForCapacity},
                {"idle", layer.expiredIdle},
                {"age", layer.expiredAge},
                {"invalidated", layer.invalidatedDeleted},
                {"removed", layer.removedOther}});
  w.Counter("tarnix_shared_eviction_skips_total",
            "Shared objects chosen for eviction that stayed because a lease was out.",
            layer.evictionSkippedInUse);
  w.Gauge("tarnix_shared_capacity_weight",
          "The bound on the weight of shared objects (0: none), in the host's weight unit.",
          layer.sharedCapacity);
  w.Gauge("tarnix_shared_weight",
          "The weight of the shared objects the layer built that are alive now.",
          layer.sharedWeight);
  w.Gauge("tarnix_shared_layer_objects", "The shared objects the layer built that are alive now.",
          layer.sharedObjects);
  w.Gauge("tarnix_shared_over_capacity",
          "1 while the shared objects weigh more than the capacity (their leases are out).",
          uint64_t{layer.sharedCapacity != 0 && layer.sharedWeight > layer.sharedCapacity});
  w.CountersBy("tarnix_policy_accesses_total",
               "Hits on shared objects, by whether the admission policy counted them.", "outcome",
               {{"recorded", layer.accessesRecorded}, {"dropped", layer.accessesDropped}});

  w.CountersBy("tarnix_connection_deletions_total",
               "Objects of CheckOutOneOf names that the connection duties or a Discard deleted, "
               "by cause.",
               "cause",
               {{"validation", duties.validationRejected + duties.validationThrew},
                {"lifetime", duties.lifetimeEnded},
                {"idle", duties.idleDeleted},
                {"discarded", duties.discarded}});
  w.CountersBy("tarnix_connection_validation_failures_total",
               "Free CheckOutOneOf objects that failed their validation, by how (rejected: it "
               "answered false; threw: it threw).",
               "cause",
               {{"rejected", duties.validationRejected}, {"threw", duties.validationThrew}});
  w.Counter("tarnix_connection_long_holds_total",
            "CheckOutOneOf checkouts logged as held longer than their hold warning.",
            duties.longHolds);
  w.Counter("tarnix_checkout_wait_timeouts_total",
            "TryCheckOutOneOf calls that got no object within their wait.", duties.waitTimeouts);
  w.Gauge("tarnix_checkout_objects",
          "Objects of CheckOutOneOf names alive now, free or checked out.", duties.objects);
  w.Gauge("tarnix_checkout_waiting",
          "CheckOutOneOf callers waiting for an object to come back now.", duties.waiting);

  const detail::WaitHistogram& waits = state_->checkoutWaits;
  const uint64_t checkoutWaitNs = waits.sumNs.load(std::memory_order_relaxed);
  uint64_t checkoutWaits[detail::WaitHistogram::kBuckets + 1];
  for (size_t i = 0; i <= detail::WaitHistogram::kBuckets; ++i) {
    checkoutWaits[i] = waits.counts[i].load(std::memory_order_relaxed);
  }
  w.Histograms(
      "tarnix_checkout_wait_seconds",
      "Time that CheckOutOneOf calls waited for an object to come back (those that waited).",
      nullptr, {{"", checkoutWaits, checkoutWaitNs}}, detail::WaitHistogram::kBounds,
      detail::WaitHistogram::kBuckets);
  return w.Take();
}

}  // namespace tarnix
