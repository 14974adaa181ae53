// The example host: a simulated server on one pool, through the typed layer (tarnix::Pool).
// W worker threads serve requests for a few seconds. Each request
//  - takes a share of a read-only catalog, one of D names picked with a Zipf-like popularity
//    that drifts every second; a miss builds the catalog (about 2 ms) while the name is
//    locked, and catalogs that nobody has used for a while expire;
//  - checks out an exclusive session object (one of S names), uses it and returns it;
//  - borrows one to three scratch buffers (making one when none is free) and puts them back.
// Every object goes back by its lease's destructor; the pooled classes are plain classes.
// It prints a progress line every second, then the totals, the pool's contents report and
// a set of checks; it exits 1 if a check fails. Run with --help for the flags.
// With --metrics it serves the pool's statistics (Pool::Metrics, the Prometheus text format)
// at http://127.0.0.1:PORT/metrics while it runs (cpp-httplib, an example-only dependency),
// and once the workers are done it fetches that page itself and checks what it reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarnix/platform.h"
#include "tarnix/pool.h"

#if TARNIX_HOST_HTTP
#include <httplib.h>

#include <map>
#include <memory>
#include <sstream>
#endif

namespace {

constexpr auto kBuildCost = std::chrono::milliseconds(2);  // simulated cost of one catalog
constexpr int64_t kPassIntervalNs = 10'000'000;  // the expiry pass runs at most every 10 ms
// Popularity of the catalog of rank r (from 0) is proportional to (r + 1)^-1.4: steep enough
// that the tail of a table of about a thousand names goes idle long enough to expire.
constexpr double kZipfExponent = 1.4;
const char* const kBufferNames[] = {"buffer-1k", "buffer-4k", "buffer-16k"};
const size_t kBufferSizes[] = {1024, 4096, 16384};

struct Options {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int seconds = 5;
  int readOnlyNames = 1024;
  int sessions = 64;
  int idleMs = 200;
  bool checked = false;  // the pool's checked mode
  bool metrics = false;  // serve Pool::Metrics over HTTP on 127.0.0.1
  int metricsPort = 0;   // 0: any free port
};

int64_t Ns(TimeValue t) { return t.sec * 1'000'000'000 + t.nsec; }
int64_t NowNs() { return Ns(timeget()); }

// Every object the host creates is entered here under a serial number that is never reused
// and leaves with its destructor; a destructor that finds its serial gone counts a second
// deletion. Creations and deletions are rare next to requests, so one mutex will do. Read
// without the mutex only once every thread has been joined.
enum Kind { kCatalog, kSession, kBuffer, kKinds };
struct Ledger {
  uint64_t Enter(Kind kind) {
    std::lock_guard<std::mutex> hold(mutex);
    ++created[kind];
    live.emplace(++serial, kind);
    return serial;
  }
  void Leave(uint64_t object, Kind kind) {
    std::lock_guard<std::mutex> hold(mutex);
    ++deleted[kind];
    if (live.erase(object) == 0) ++deletedAgain;
  }
  std::mutex mutex;
  uint64_t serial = 0;
  long created[kKinds] = {}, deleted[kKinds] = {}, deletedAgain = 0;
  std::unordered_map<uint64_t, Kind> live;
} g_ledger;

class Tracked {
 protected:
  explicit Tracked(Kind kind) : kind_(kind), serial_(g_ledger.Enter(kind)) {}
  ~Tracked() { g_ledger.Leave(serial_, kind_); }

 private:
  Kind kind_;
  uint64_t serial_;
};

// Per catalog name: builds and deletions. Create-on-miss is right only if every build finds
// all earlier catalogs of its name deleted: builds <= deletions + 1 at all times.
struct NameStats {
  std::atomic<long> builds{0}, deletions{0};
};
std::vector<NameStats>* g_names;
std::atomic<bool> g_serving{true};  // false once the workers have stopped
std::atomic<long> g_builds{0}, g_expirations{0};
std::atomic<long> g_violations{0};  // any broken invariant seen while serving
int64_t g_idleNs;

// A read-only catalog. The layer counts the leases out on it and lets the expiry pass delete
// it only when none is out and it has been idle for the host's idle time.
class Catalog : Tracked {
 public:
  explicit Catalog(int name) : Tracked(kCatalog), name_(name) {
    for (uint64_t i = 0; i < 64; ++i) words_[i] = (uint64_t(name) << 32) | i;
  }
  ~Catalog() {
    (*g_names)[name_].deletions.fetch_add(1);
    if (g_serving.load()) g_expirations.fetch_add(1);  // only the expiry pass deletes then
  }
  // A reader's proof that it sees the whole catalog of the name it asked for.
  bool Complete(int name) const {
    uint64_t sum = 0;
    for (uint64_t w : words_) sum += w;
    return name == name_ && sum == 64 * (uint64_t(name) << 32) + 63 * 64 / 2;
  }
  int64_t readyNs = 0;  // set by the builder just before handing the catalog in

 private:
  int name_;
  uint64_t words_[64];
};

// An exclusive session: the checkout guards `uses`; `holders` proves it. Sessions and buffers
// are written by whichever thread holds them, so each has a cache line of its own: two small
// ones side by side would make their holders on different cores queue on one line.
struct alignas(64) Session : Tracked {
  Session() : Tracked(kSession) {}
  std::atomic<int> holders{0};
  long uses = 0;
};

// A scratch buffer: any free one of its name will do.
struct alignas(64) Buffer : Tracked {
  explicit Buffer(size_t size) : Tracked(kBuffer), bytes(size) {}
  std::atomic<int> holders{0};
  std::vector<unsigned char> bytes;
};

// Counters of one worker: only that worker writes them, the progress line reads them.
enum Count { kRequests, kHits, kMisses, kWaits, kPasses, kSessionsBuilt, kBuffersMade, kCounts };
struct alignas(64) WorkerCounts {
  std::atomic<long> n[kCounts] = {};
  void Bump(Count c) {
    n[c].store(n[c].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};
long Sum(const std::vector<WorkerCounts>& all, Count c) {
  long sum = 0;
  for (const WorkerCounts& w : all) sum += w.n[c].load(std::memory_order_relaxed);
  return sum;
}

struct Host {
  tarnix::Pool pool;
  std::vector<std::string> catalogNames, sessionNames;
  std::vector<double> zipf;   // cumulative popularity of ranks 0..D-1
  std::atomic<int> epoch{0};  // seconds since start: shifts the popularity ranking
  std::atomic<int64_t> nextPassNs{0};
  std::atomic<bool> stop{false};
  std::vector<std::atomic<bool>> sessionBuilt;
};

class Worker {
 public:
  Worker(Host& s, int index, WorkerCounts& counts)
      : s_(s), counts_(counts), rng_(0x9e3779b97f4a7c15ull * (index + 1)) {}
  void Run() {
    while (!s_.stop.load(std::memory_order_relaxed)) Serve();
  }

 private:
  uint64_t Next() {  // xorshift64*
    rng_ ^= rng_ >> 12, rng_ ^= rng_ << 25, rng_ ^= rng_ >> 27;
    return rng_ * 2685821657736338717ull;
  }
  // A Zipf-distributed rank, mapped to a name; every second the coldest names become the
  // hottest, so old favourites age out and new ones are built while others wait.
  int PickCatalog() {
    const int d = static_cast<int>(s_.zipf.size());
    const double u = (Next() >> 11) * 0x1.0p-53;
    const int rank = int(std::upper_bound(s_.zipf.begin(), s_.zipf.end() - 1, u) - s_.zipf.begin());
    const long shift = long(s_.epoch.load(std::memory_order_relaxed)) * std::max(1, d / 16);
    return static_cast<int>((rank + d - shift % d) % d);
  }

  tarnix::Shared<Catalog> ShareCatalog(int d) {
    const int64_t asked = NowNs();
    bool built = false;
    auto catalog = s_.pool.Share<Catalog>(
        s_.catalogNames[d],
        [&] {  // this thread holds the name: build while others wait
          built = true;
          NameStats& stats = (*g_names)[d];
          if (stats.builds.load() != stats.deletions.load()) g_violations.fetch_add(1);
          std::this_thread::sleep_for(kBuildCost);
          auto made = std::make_unique<Catalog>(d);
          stats.builds.fetch_add(1);
          g_builds.fetch_add(1);
          made->readyNs = NowNs();
          return made;
        },
        tarnix::ShareOptions(std::chrono::nanoseconds(g_idleNs), /*age=*/false));
    if (built) {
      counts_.Bump(kMisses);
    } else {
      counts_.Bump(kHits);
      // Asked before the catalog was ready: this request waited for another thread's build.
      if (asked < catalog->readyNs) counts_.Bump(kWaits);
    }
    return catalog;
  }

  void Serve() {
    counts_.Bump(kRequests);
    const int d = PickCatalog();
    tarnix::Shared<Catalog> catalog = ShareCatalog(d);
    if (!catalog->Complete(d)) g_violations.fetch_add(1);

    // The session: only this thread may hold it now.
    const size_t sessionIndex = Next() % s_.sessionNames.size();
    auto session = s_.pool.CheckOut<Session>(s_.sessionNames[sessionIndex], [&] {
      s_.sessionBuilt[sessionIndex].store(true);
      counts_.Bump(kSessionsBuilt);
      return std::make_unique<Session>();
    });
    if (session->holders.fetch_add(1) != 0) g_violations.fetch_add(1);
    ++session->uses;

    // One to three scratch buffers, used and put back (last borrowed, first put back).
    tarnix::Scratch<Buffer> buffers[3];
    const int count = 1 + static_cast<int>(Next() % 3);
    for (int i = 0; i < count; ++i) {
      const int kind = static_cast<int>(Next() % 3);
      buffers[i] = s_.pool.Borrow<Buffer>(kBufferNames[kind], [&] {
        counts_.Bump(kBuffersMade);
        return std::make_unique<Buffer>(kBufferSizes[kind]);
      });
      if (buffers[i]->holders.fetch_add(1) != 0) g_violations.fetch_add(1);
      std::memset(buffers[i]->bytes.data(), d, 256);
    }
    for (int i = count - 1; i >= 0; --i) {
      buffers[i]->holders.fetch_sub(1);
      buffers[i].Release();
    }
    session->holders.fetch_sub(1);
    session.Release();

    // Give the share back. The return that finds the expiry pass due runs it; the pass walks
    // the whole read-only table, so not on every request.
    catalog.Release();
    const int64_t now = NowNs();
    int64_t due = s_.nextPassNs.load(std::memory_order_relaxed);
    if (now >= due && s_.nextPassNs.compare_exchange_strong(due, now + kPassIntervalNs)) {
      s_.pool.Expire();
      counts_.Bump(kPasses);
    }
  }

  Host& s_;
  WorkerCounts& counts_;
  uint64_t rng_;
};

// The log sink: report lines are kept, to be printed in order; anything else is a complaint.
struct LogState {
  std::mutex mutex;
  std::vector<std::string> report;
  long complaints = 0;
};
void Sink(const TRCLogRecord& record, void* context) {
  auto* log = static_cast<LogState*>(context);
  std::lock_guard<std::mutex> hold(log->mutex);
  std::string text = record.message;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (record.level == TRCLogLevel::AppOutput) {
    log->report.push_back(text);
  } else {
    ++log->complaints;
    std::fprintf(stderr, "pool: %s: %s\n", record.origin ? record.origin : "", text.c_str());
  }
}

bool g_ok = true;
void Check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Check(bool ok, const char* format, ...) {
  std::printf("  [%s] ", ok ? " ok " : "FAIL");
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  g_ok = g_ok && ok;
}

int Usage(FILE* out, int status) {
  const Options d;
  std::fprintf(out,
               "usage: tarnix_host [--threads N] [--seconds S] [--readonly-names D] "
               "[--sessions S] [--idle-ms M] [--checked]\n"
               "  --threads N         worker threads (default: the machine's cores, %d)\n"
               "  --seconds S         how long the workers serve requests (default %d)\n"
               "  --readonly-names D  read-only catalog names, Zipf-like popularity (default %d)\n"
               "  --sessions S        exclusive session names (default %d)\n"
               "  --idle-ms M         a catalog unused for M ms expires (default %d)\n"
               "  --checked           run the pool in checked mode (misuses are logged)\n"
               "  --metrics           serve the pool's metrics at http://127.0.0.1:PORT/metrics\n"
               "                      and check them at the end%s\n"
               "  --metrics-port P    the port for --metrics (default: any free one)\n",
               d.threads, d.seconds, d.readOnlyNames, d.sessions, d.idleMs,
               TARNIX_HOST_HTTP ? "" : " (not in this build: no cpp-httplib)");
  return status;
}

#if TARNIX_HOST_HTTP
// The metrics endpoint: an HTTP server on 127.0.0.1 in a thread of its own while the host runs.
class MetricsEndpoint {
 public:
  // Binds the port (0: any free one); port() is -1 when that failed.
  MetricsEndpoint(tarnix::Pool& pool, int port) {
    server_.Get("/metrics", [&pool](const httplib::Request&, httplib::Response& response) {
      response.set_content(pool.Metrics("host"), tarnix::kMetricsContentType);
    });
    port_ = port > 0 ? (server_.bind_to_port("127.0.0.1", port) ? port : -1)
                     : server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~MetricsEndpoint() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// Fetches the endpoint as a scraper would and reads the text: every line a comment or
// `name{labels} value`, each family with one TYPE line before its samples, counters named
// *_total, and each histogram series with buckets written in rising `le` order, cumulative,
// ending in `+Inf` with the value of its _count, and a _sum. Returns the samples by series
// ("name{labels}" as written), or why it failed.
bool Scrape(int port, std::map<std::string, double>& samples, std::string& why) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  const httplib::Result result = client.Get("/metrics");
  if (!result) {
    why = "no answer: " + httplib::to_string(result.error());
    return false;
  }
  if (result->status != 200) {
    why = "status " + std::to_string(result->status);
    return false;
  }
  if (result->get_header_value("Content-Type") != tarnix::kMetricsContentType) {
    why = "content type '" + result->get_header_value("Content-Type") + "'";
    return false;
  }
  std::map<std::string, std::string> types;
  std::string family;
  // A histogram series (its family and its labels but le, as written) -> the last bucket
  // read: its bound and count, and whether it was +Inf.
  struct Buckets {
    double le = -1, count = 0;
    bool inf = false;
  };
  std::map<std::pair<std::string, std::string>, Buckets> histograms;
  std::istringstream lines(result->body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string type;
      words >> family >> type;
      if (!types.emplace(family, type).second) {
        why = "a second TYPE for " + family;
        return false;
      }
      const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
      if ((type == "counter") != total) {
        why = family + " is a " + type;
        return false;
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    char* end = nullptr;
    const double value =
        space == std::string::npos ? 0 : std::strtod(line.c_str() + space + 1, &end);
    if (space == std::string::npos || *end != '\0' || line.compare(0, family.size(), family) != 0) {
      why = "bad sample line '" + line + "'";
      return false;
    }
    const std::string series = line.substr(0, space);
    samples[series] = value;
    const std::string bucket = family + "_bucket{";
    if (types[family] != "histogram" || series.compare(0, bucket.size(), bucket) != 0) continue;
    std::string labels = series.substr(bucket.size(), series.size() - bucket.size() - 1);
    const size_t at = labels.compare(0, 4, "le=\"") == 0 ? 0 : labels.find(",le=\"") + 1;
    const size_t close = at == 0 && labels.compare(0, 4, "le=\"") != 0 ? std::string::npos
                                                                       : labels.find('"', at + 4);
    if (close == std::string::npos) {
      why = "a bucket without le: '" + line + "'";
      return false;
    }
    const std::string le = labels.substr(at + 4, close - at - 4);
    labels.erase(at, close + 1 - at);  // and a comma beside it
    if (at < labels.size() && labels[at] == ',') {
      labels.erase(at, 1);
    } else if (at > 0) {
      labels.erase(at - 1, 1);
    }
    Buckets& b = histograms[{family, labels}];
    const double bound = le == "+Inf" ? HUGE_VAL : std::strtod(le.c_str(), nullptr);
    if (b.inf || bound <= b.le || value < b.count) {
      why = "a bucket out of order or not cumulative: '" + line + "'";
      return false;
    }
    b = Buckets{bound, value, le == "+Inf"};
  }
  for (const auto& [series, b] : histograms) {
    const std::string labels = series.second.empty() ? "" : "{" + series.second + "}";
    const auto count = samples.find(series.first + "_count" + labels);
    if (!b.inf || !samples.count(series.first + "_sum" + labels) || count == samples.end() ||
        count->second != b.count) {
      why = series.first + labels + ": no +Inf bucket, no _sum, or a _count unlike +Inf";
      return false;
    }
  }
  if (types.empty()) {
    why = "no metric families";
    return false;
  }
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return Usage(stdout, 0);
    if (flag == "--checked") {
      o.checked = true;
      continue;
    }
    if (flag == "--metrics") {
      o.metrics = true;
      continue;
    }
    int* target = flag == "--threads"          ? &o.threads
                  : flag == "--seconds"        ? &o.seconds
                  : flag == "--readonly-names" ? &o.readOnlyNames
                  : flag == "--sessions"       ? &o.sessions
                  : flag == "--idle-ms"        ? &o.idleMs
                  : flag == "--metrics-port"   ? &o.metricsPort
                                               : nullptr;
    char* end = nullptr;
    const long value = (target && i + 1 < argc) ? std::strtol(argv[++i], &end, 10) : 0;
    if (!target || end == nullptr || *end != '\0' || value < 1 || value > 1'000'000) {
      std::fprintf(stderr, "tarnix_host: bad argument '%s'\n", argv[i]);
      return Usage(stderr, 2);
    }
    *target = static_cast<int>(value);
  }
  g_idleNs = int64_t(o.idleMs) * 1'000'000;
  std::vector<NameStats> names(o.readOnlyNames);
  g_names = &names;
  LogState log;
  TRCSetLogSink(&Sink, &log);
  std::printf(
      "tarnix host: %d threads, %d s, %d read-only names (idle %d ms), %d sessions, %u cores\n",
      o.threads, o.seconds, o.readOnlyNames, o.idleMs, o.sessions,
      std::thread::hardware_concurrency());

  std::vector<WorkerCounts> counts(o.threads);
  long sessionUses = 0, reportCatalogs = 0, reportSessions = 0, reportBuffers = 0;
  RPPoolStatistics stats{};
  double elapsed = 0;
  // The scrape at the end, with --metrics: done, its samples, and why it failed.
  bool scraped = false, scrapeOk = false;
  std::string scrapeWhy;
  double scrapedHits = -1, scrapedCapacity = -1;
  // The lock-wait histograms' counts (shared, exclusive), and the connection duties' families
  // read (the host uses none of them: every one is there, at zero).
  double scrapedWaits[2] = {-1, -1};
  bool scrapedDuties = false;
  {
    Host s;
    s.pool.raw().SetStatistics(true);
    s.pool.raw().SetCheckedMode(o.checked);
#if TARNIX_HOST_HTTP
    std::unique_ptr<MetricsEndpoint> endpoint;
    if (o.metrics) {
      endpoint = std::make_unique<MetricsEndpoint>(s.pool, o.metricsPort);
      if (endpoint->port() > 0) {
        std::printf("metrics: http://127.0.0.1:%d/metrics\n", endpoint->port());
      } else {
        std::printf("metrics: could not bind 127.0.0.1:%d\n", o.metricsPort);
      }
    }
#else
    if (o.metrics) std::printf("metrics: not in this build (no cpp-httplib)\n");
#endif
    double norm = 0;
    for (int r = 0; r < o.readOnlyNames; ++r) {
      s.catalogNames.push_back("catalog-" + std::to_string(r));
      s.zipf.push_back(norm += std::pow(r + 1.0, -kZipfExponent));
    }
    for (double& c : s.zipf) c /= norm;
    for (int i = 0; i < o.sessions; ++i) s.sessionNames.push_back("session-" + std::to_string(i));
    s.sessionBuilt = std::vector<std::atomic<bool>>(o.sessions);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) {
      threads.emplace_back([&s, &counts, i] { Worker(s, i, counts[i]).Run(); });
    }
    long last[6] = {};
    for (int second = 1; second <= o.seconds; ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
      const long now[6] = {Sum(counts, kRequests), Sum(counts, kHits),   Sum(counts, kMisses),
                           g_builds.load(),        g_expirations.load(), Sum(counts, kWaits)};
      std::printf(
          "%3ds  %9ld requests/s  hits %8ld  misses %5ld  builds %5ld  expirations %5ld"
          "  waits %5ld\n",
          second, now[0] - last[0], now[1] - last[1], now[2] - last[2], now[3] - last[3],
          now[4] - last[4], now[5] - last[5]);
      std::fflush(stdout);
      std::copy(now, now + 6, last);
      s.epoch.store(second);
    }
    s.stop.store(true);
    for (auto& t : threads) t.join();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_serving.store(false);
#if TARNIX_HOST_HTTP
    if (endpoint != nullptr) {
      scraped = true;
      std::map<std::string, double> samples;
      scrapeOk = endpoint->port() > 0 && Scrape(endpoint->port(), samples, scrapeWhy);
      if (endpoint->port() <= 0) scrapeWhy = "no endpoint";
      auto value = [&](const char* series) {
        auto it = samples.find(series);
        return it == samples.end() ? -1.0 : it->second;
      };
      scrapedHits = value("tarnix_hits_total{pool=\"host\",kind=\"shared\"}");
      scrapedCapacity = value("tarnix_shared_capacity_weight{pool=\"host\"}");
      scrapedWaits[0] = value("tarnix_lock_wait_seconds_count{pool=\"host\",kind=\"shared\"}");
      scrapedWaits[1] = value("tarnix_lock_wait_seconds_count{pool=\"host\",kind=\"exclusive\"}");
      scrapedDuties = true;
      for (const char* series :
           {"tarnix_connection_deletions_total{pool=\"host\",cause=\"validation\"}",
            "tarnix_connection_deletions_total{pool=\"host\",cause=\"lifetime\"}",
            "tarnix_connection_deletions_total{pool=\"host\",cause=\"idle\"}",
            "tarnix_connection_deletions_total{pool=\"host\",cause=\"discarded\"}",
            "tarnix_connection_validation_failures_total{pool=\"host\",cause=\"rejected\"}",
            "tarnix_connection_validation_failures_total{pool=\"host\",cause=\"threw\"}",
            "tarnix_connection_long_holds_total{pool=\"host\"}",
            "tarnix_checkout_wait_timeouts_total{pool=\"host\"}",
            "tarnix_checkout_objects{pool=\"host\"}", "tarnix_checkout_waiting{pool=\"host\"}"}) {
        scrapedDuties = scrapedDuties && value(series) == 0;
      }
      endpoint.reset();
    }
#endif

    // Every use of a session happened under its lock, so the plain counts add up.
    for (int i = 0; i < o.sessions; ++i) {
      if (!s.sessionBuilt[i].load()) continue;
      auto session = s.pool.CheckOut<Session>(s.sessionNames[i], [] {
        g_violations.fetch_add(1);  // every built session is still there
        return std::make_unique<Session>();
      });
      sessionUses += session->uses;
    }
    s.pool.raw().ReportContents();
    s.pool.raw().GetStatistics(stats);
    std::lock_guard<std::mutex> hold(log.mutex);
    for (const std::string& line : log.report) {
      int instances = 0;
      reportCatalogs += line.rfind(" ReadOnly ", 0) == 0;
      reportSessions += line.rfind(" RWUnique ", 0) == 0;
      if (std::sscanf(line.c_str(), " RWScratch %*s - %d instances", &instances) == 1) {
        reportBuffers += instances;
      }
    }
  }  // the pool deletes every object it still holds here
  TRCSetLogSink(nullptr, nullptr);

  const long requests = Sum(counts, kRequests), builds = g_builds.load();
  const long expirations = g_expirations.load(), buffers = Sum(counts, kBuffersMade);
  std::printf(
      "\ntotals over %.2f s: %ld requests (%.0f/s), %ld hits, %ld misses, %ld builds, "
      "%ld expirations, %ld waits, %ld expiry passes\n",
      elapsed, requests, requests / elapsed, Sum(counts, kHits), Sum(counts, kMisses), builds,
      expirations, Sum(counts, kWaits), Sum(counts, kPasses));
  std::printf("sessions: %ld built, %ld uses; scratch buffers: %ld created\n",
              Sum(counts, kSessionsBuilt), sessionUses, buffers);

  const RPNamedStatistics& ro = stats.readOnly;
  const RPNamedStatistics& ex = stats.rwUnique;
  const RPScratchStatistics& sc = stats.rwScratch;
  std::printf("\npool statistics (ResourcePool::GetStatistics)%s:\n",
              o.checked ? ", checked mode" : "");
  std::printf(
      "  read-only: %llu hits, %llu misses, %llu builds, %llu waits (%.1f ms), %lld objects, "
      "%llu expirations, %llu removals\n",
      (unsigned long long)ro.hits, (unsigned long long)ro.misses, (unsigned long long)ro.builds,
      (unsigned long long)ro.waits, ro.waitNanoseconds / 1e6, (long long)ro.objects,
      (unsigned long long)stats.expirations, (unsigned long long)stats.removals);
  std::printf(
      "  exclusive: %llu hits, %llu misses, %llu builds, %llu waits (%.1f ms), %lld objects\n",
      (unsigned long long)ex.hits, (unsigned long long)ex.misses, (unsigned long long)ex.builds,
      (unsigned long long)ex.waits, ex.waitNanoseconds / 1e6, (long long)ex.objects);
  std::printf("  scratch:   %llu gets, %llu empties, %llu puts, %lld objects\n",
              (unsigned long long)sc.gets, (unsigned long long)sc.empties,
              (unsigned long long)sc.puts, (long long)sc.objects);

  const size_t head = 12, tail = 4, lines = log.report.size();
  std::printf("\ncontents report (%zu lines, from ResourcePool::ReportContents):\n", lines);
  for (size_t i = 0; i < lines; ++i) {
    if (i < head || i + tail >= lines) std::printf("  | %s\n", log.report[i].c_str());
    if (i == head && head + tail < lines)
      std::printf("  | ... %zu lines ...\n", lines - head - tail);
  }

  long mostBuilds = 0, unbalanced = 0;
  for (NameStats& n : names) {
    mostBuilds = std::max(mostBuilds, n.builds.load());
    unbalanced += n.builds.load() != n.deletions.load();
  }
  std::printf("\nchecks:\n");
  Check(g_violations.load() == 0,
        "while serving: every build found the name's earlier catalogs deleted, every reader a "
        "whole catalog, no session or buffer two holders");
  Check(unbalanced == 0,
        "create-on-miss built each name at most once per lifetime: builds <= deletions + 1 at "
        "every build, builds == deletions for every name at the end (most builds of a name: %ld)",
        mostBuilds);
  Check(Sum(counts, kHits) + Sum(counts, kMisses) == requests, "hits + misses == requests");
  Check(sessionUses == requests, "session uses counted under the locks == requests (%ld)",
        sessionUses);
  Check(reportCatalogs == builds - expirations && reportSessions == Sum(counts, kSessionsBuilt) &&
            reportBuffers == buffers,
        "contents report: %ld read-only names (catalogs alive: %ld), %ld sessions, %ld free "
        "buffers (created: %ld)",
        reportCatalogs, builds - expirations, reportSessions, reportBuffers, buffers);
  Check(long(ro.hits) == Sum(counts, kHits) && long(ro.misses) == Sum(counts, kMisses) &&
            long(ro.builds) == builds && long(stats.expirations) == expirations &&
            ro.objects == builds - expirations,
        "pool statistics, read-only: hits, misses, builds, expirations and objects as counted "
        "here");
  Check(long(ex.misses) == Sum(counts, kSessionsBuilt) && ex.builds == ex.misses &&
            long(ex.hits + ex.misses) >= requests && ex.objects == long(ex.builds),
        "pool statistics, exclusive: one miss and one build per session, a lock per request");
  Check(long(sc.empties) == buffers && sc.puts == sc.gets + sc.empties && sc.objects == buffers,
        "pool statistics, scratch: one empty Get per buffer created, every buffer put back");
  Check(log.complaints == 0, "the pool logged no error or warning%s",
        o.checked ? " (checked mode)" : "");
  if (scraped) {
    Check(scrapeOk && scrapedHits == double(Sum(counts, kHits)) && scrapedCapacity == 0,
          "metrics fetched over HTTP: well-formed, shared hits %.0f as counted here (%ld)%s%s",
          scrapedHits, Sum(counts, kHits), scrapeOk ? "" : ": ", scrapeWhy.c_str());
    Check(scrapeOk && scrapedWaits[0] == double(ro.waits) && scrapedWaits[1] == double(ex.waits),
          "metrics: lock-wait histograms with cumulative buckets, counting %.0f and %.0f waits "
          "as the statistics do (%llu, %llu)",
          scrapedWaits[0], scrapedWaits[1], (unsigned long long)ro.waits,
          (unsigned long long)ex.waits);
    Check(scrapeOk && scrapedDuties,
          "metrics: the connection duties' counters and gauges are there, at zero (no "
          "CheckOutOneOf here)");
  }
  std::printf("after the pool was destroyed:\n");
  const char* const kinds[] = {"read-only catalogs", "exclusive sessions", "scratch buffers"};
  for (int k = 0; k < kKinds; ++k) {
    Check(g_ledger.created[k] == g_ledger.deleted[k], "%s: %ld created, %ld deleted", kinds[k],
          g_ledger.created[k], g_ledger.deleted[k]);
  }
  Check(g_ledger.live.empty() && g_ledger.deletedAgain == 0,
        "every object created was deleted exactly once");
  std::printf("%s\n", g_ok ? "ok" : "FAILED");
  return g_ok ? 0 : 1;
}
