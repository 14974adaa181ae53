// Pool::Metrics: the raw pool's statistics and the layer's own counts as text in the
// Prometheus text exposition format (one HELP and one TYPE line per family, then its samples).
#include <atomic>
#include <cinttypes>
#include <cstdio>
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

class Writer {
 public:
  explicit Writer(std::string_view pool) {
    if (!pool.empty()) poolLabel_ = "pool=\"" + Escaped(pool) + "\"";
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
  // One sample: `labels` is empty or `key="value",...` (values already safe).
  void Sample(const std::string& name, const std::string& labels, uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    Line(name, labels, text);
  }
  void Sample(const std::string& name, const std::string& labels, int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    Line(name, labels, text);
  }
  void Seconds(const std::string& name, const std::string& labels, uint64_t ns) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9f", static_cast<double>(ns) / 1e9);
    Line(name, labels, text);
  }
  // A histogram's samples: `counts[0..bounds]` per bucket (not cumulative; the last is above
  // every bound), written as cumulative `_bucket{le=...}` lines ending in +Inf, then `_sum`
  // and `_count` (the +Inf bucket's value, so that the two always agree).
  template <class Count, class Bound>
  void Histogram(const std::string& name, const std::string& labels, const Count* counts,
                 const Bound* boundsSeconds, size_t bounds, uint64_t sumNs) {
    const std::string prefix = labels.empty() ? "le=\"" : labels + ",le=\"";
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds; ++i) {
      cumulative += Load(counts[i]);
      std::string le = "+Inf";
      if (i < bounds) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(boundsSeconds[i]));
        le = text;
      }
      Sample(name + "_bucket", prefix + le + "\"", cumulative);
    }
    Seconds(name + "_sum", labels, sumNs);
    Sample(name + "_count", labels, cumulative);
  }
  std::string Take() { return std::move(out_); }

 private:
  void Line(const std::string& name, const std::string& labels, const char* value) {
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

  static uint64_t Load(uint64_t value) { return value; }
  static uint64_t Load(const std::atomic<uint64_t>& value) {
    return value.load(std::memory_order_relaxed);
  }

  std::string poolLabel_;
  std::string out_;
};

std::string Kind(const char* kind) { return std::string("kind=\"") + kind + "\""; }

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

  struct Named {
    const char* kind;
    const RPNamedStatistics& s;
    const RPWaitHistogram& waits;
  };
  const Named named[] = {{"shared", raw.readOnly, lockWaits.readOnly},
                         {"exclusive", raw.rwUnique, lockWaits.rwUnique}};
  w.Family("tarnix_hits_total", "counter",
           "Acquires that found an object (raw pool statistics, counted while they are on).");
  for (const Named& n : named) w.Sample("tarnix_hits_total", Kind(n.kind), n.s.hits);
  w.Family("tarnix_misses_total", "counter",
           "Acquires that found no object and left the caller to build it (raw statistics).");
  for (const Named& n : named) w.Sample("tarnix_misses_total", Kind(n.kind), n.s.misses);
  w.Family("tarnix_builds_total", "counter", "Objects handed in after a miss (raw statistics).");
  for (const Named& n : named) w.Sample("tarnix_builds_total", Kind(n.kind), n.s.builds);
  w.Family("tarnix_lock_wait_seconds", "histogram",
           "Time that acquires slept for a name's lock (raw statistics).");
  static const LockWaitBounds kLockWaitBounds;
  for (const Named& n : named) {
    w.Histogram("tarnix_lock_wait_seconds", Kind(n.kind), n.waits.counts, kLockWaitBounds.seconds,
                RPWaitHistogram::kBounds, n.s.waitNanoseconds);
  }
  w.Family("tarnix_objects", "gauge",
           "Objects filed now (scratch: free objects), while raw statistics are on.");
  for (const Named& n : named) w.Sample("tarnix_objects", Kind(n.kind), n.s.objects);
  w.Sample("tarnix_objects", Kind("scratch"), raw.rwScratch.objects);
  w.Family("tarnix_scratch_gets_total", "counter",
           "Scratch gets, by whether a free object was found (raw statistics).");
  w.Sample("tarnix_scratch_gets_total", "outcome=\"found\"", raw.rwScratch.gets);
  w.Sample("tarnix_scratch_gets_total", "outcome=\"empty\"", raw.rwScratch.empties);
  w.Family("tarnix_scratch_puts_total", "counter",
           "Scratch objects put back on a free stack (raw statistics).");
  w.Sample("tarnix_scratch_puts_total", "", raw.rwScratch.puts);
  w.Family("tarnix_expiry_deletions_total", "counter",
           "Shared objects the expiry pass deleted (raw statistics).");
  w.Sample("tarnix_expiry_deletions_total", "", raw.expirations);
  w.Family("tarnix_removal_deletions_total", "counter",
           "Shared objects deleted by a removal by name or pattern (raw statistics).");
  w.Sample("tarnix_removal_deletions_total", "", raw.removals);

  w.Family("tarnix_shared_evictions_total", "counter",
           "Shared objects the layer built that were deleted, by cause.");
  const struct {
    const char* cause;
    uint64_t count;
  } causes[] = {{"capacity", layer.evictedForCapacity},
                {"idle", layer.expiredIdle},
                {"age", layer.expiredAge},
                {"invalidated", layer.invalidatedDeleted},
                {"removed", layer.removedOther}};
  for (const auto& c : causes) {
    w.Sample("tarnix_shared_evictions_total", std::string("cause=\"") + c.cause + "\"", c.count);
  }
  w.Family("tarnix_shared_eviction_skips_total", "counter",
           "Shared objects chosen for eviction that stayed because a lease was out.");
  w.Sample("tarnix_shared_eviction_skips_total", "", layer.evictionSkippedInUse);
  w.Family("tarnix_shared_capacity_weight", "gauge",
           "The bound on the weight of shared objects (0: none), in the host's weight unit.");
  w.Sample("tarnix_shared_capacity_weight", "", layer.sharedCapacity);
  w.Family("tarnix_shared_weight", "gauge",
           "The weight of the shared objects the layer built that are alive now.");
  w.Sample("tarnix_shared_weight", "", layer.sharedWeight);
  w.Family("tarnix_shared_layer_objects", "gauge",
           "The shared objects the layer built that are alive now.");
  w.Sample("tarnix_shared_layer_objects", "", layer.sharedObjects);
  w.Family("tarnix_shared_over_capacity", "gauge",
           "1 while the shared objects weigh more than the capacity (their leases are out).");
  w.Sample("tarnix_shared_over_capacity", "",
           uint64_t{layer.sharedCapacity != 0 && layer.sharedWeight > layer.sharedCapacity});
  w.Family("tarnix_policy_accesses_total", "counter",
           "Hits on shared objects, by whether the admission policy counted them.");
  w.Sample("tarnix_policy_accesses_total", "outcome=\"recorded\"", layer.accessesRecorded);
  w.Sample("tarnix_policy_accesses_total", "outcome=\"dropped\"", layer.accessesDropped);

  w.Family("tarnix_connection_deletions_total", "counter",
           "Objects of CheckOutOneOf names that the connection duties or a Discard deleted, by "
           "cause.");
  const struct {
    const char* cause;
    uint64_t count;
  } retired[] = {{"validation", duties.validationRejected + duties.validationThrew},
                 {"lifetime", duties.lifetimeEnded},
                 {"idle", duties.idleDeleted},
                 {"discarded", duties.discarded}};
  for (const auto& r : retired) {
    w.Sample("tarnix_connection_deletions_total", std::string("cause=\"") + r.cause + "\"",
             r.count);
  }
  w.Family("tarnix_connection_validation_failures_total", "counter",
           "Free CheckOutOneOf objects that failed their validation, by how (rejected: it "
           "answered false; threw: it threw).");
  w.Sample("tarnix_connection_validation_failures_total", "cause=\"rejected\"",
           duties.validationRejected);
  w.Sample("tarnix_connection_validation_failures_total", "cause=\"threw\"",
           duties.validationThrew);
  w.Family("tarnix_connection_long_holds_total", "counter",
           "CheckOutOneOf checkouts logged as held longer than their hold warning.");
  w.Sample("tarnix_connection_long_holds_total", "", duties.longHolds);
  w.Family("tarnix_checkout_wait_timeouts_total", "counter",
           "TryCheckOutOneOf calls that got no object within their wait.");
  w.Sample("tarnix_checkout_wait_timeouts_total", "", duties.waitTimeouts);
  w.Family("tarnix_checkout_objects", "gauge",
           "Objects of CheckOutOneOf names alive now, free or checked out.");
  w.Sample("tarnix_checkout_objects", "", duties.objects);
  w.Family("tarnix_checkout_waiting", "gauge",
           "CheckOutOneOf callers waiting for an object to come back now.");
  w.Sample("tarnix_checkout_waiting", "", duties.waiting);

  const detail::WaitHistogram& waits = state_->checkoutWaits;
  w.Family("tarnix_checkout_wait_seconds", "histogram",
           "Time that CheckOutOneOf calls waited for an object to come back (those that waited).");
  w.Histogram("tarnix_checkout_wait_seconds", "", waits.counts.data(),
              detail::WaitHistogram::kBounds, detail::WaitHistogram::kBuckets,
              waits.sumNs.load(std::memory_order_relaxed));
  return w.Take();
}

}  // namespace tarnix
