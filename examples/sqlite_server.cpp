// A query server over SQLite through the typed layer. At start it creates two database files
// in a temporary folder, each with a few thousand rows of items in categories. Worker threads
// then answer requests for a few seconds; each request picks a database and a category and
//  - takes a share of the category's rendered summary from a read-only cache (get-or-build:
//    the first asker renders it with a query while later askers wait; summaries idle for a
//    while expire and are rendered again when asked for);
//  - runs a detail query on a connection checked out of the database's pool of at most N
//    connections (built while fewer than N exist; now and then one is treated as broken and
//    discarded, and a new one is opened in its place);
//  - collects the detail rows in a scratch row buffer borrowed for the request.
// It prints a progress line every second, then its checks (every connection used by one
// thread at a time, never more than N per database, each summary built once per lifetime,
// every answer right, every object deleted once), and exits 1 if one fails.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnix/pool.h"

namespace {

constexpr int kDatabases = 2;
constexpr int kCategories = 50;
constexpr int kDetailRows = 20;

struct Options {
  int threads = 8;
  int seconds = 3;
  int connections = 4;
  int rows = 5000;
  int idleMs = 100;
};

// Lives of every object the server pools, by kind.
enum Kind { kConnection, kSummary, kRowBuffer, kKinds };
std::atomic<long> g_created[kKinds], g_deleted[kKinds];
std::atomic<long> g_violations{0};
std::atomic<long> g_connectionUses{0};  // added up by each connection when it closes
std::atomic<long> g_expired{0};         // summaries deleted while serving: by the expiry pass
std::atomic<bool> g_serving{true};

struct Counted {
  explicit Counted(Kind k) : kind(k) { ++g_created[kind]; }
  ~Counted() { ++g_deleted[kind]; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Kind kind;
};

[[noreturn]] void Die(const char* what, sqlite3* db) {
  std::fprintf(stderr, "sqlite_server: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(2);
}

// One open connection with its prepared statements. SQLite's no-mutex mode: the connection
// must never be used by two threads at once, which `holders` checks.
class Connection : Counted {
 public:
  Connection(const std::string& path, std::atomic<int>* open) : Counted(kConnection), open_(open) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      Die("open", db_);
    }
    Prepare("SELECT count(*), sum(price) FROM items WHERE category = ?1", &summary_);
    Prepare("SELECT name, price FROM items WHERE category = ?1 ORDER BY price DESC, id LIMIT ?2",
            &detail_);
    ++*open_;
  }
  ~Connection() {
    --*open_;
    g_connectionUses += uses;
    sqlite3_finalize(summary_);
    sqlite3_finalize(detail_);
    sqlite3_close(db_);
  }

  // The category's row count and price total.
  void Summary(int category, long* count, double* total) {
    Enter();
    sqlite3_bind_int(summary_, 1, category);
    if (sqlite3_step(summary_) != SQLITE_ROW) Die("summary", db_);
    *count = sqlite3_column_int64(summary_, 0);
    *total = sqlite3_column_double(summary_, 1);
    sqlite3_reset(summary_);
    Leave();
  }

  // The category's dearest items, as "name=price" lines, into `rows`.
  void Detail(int category, std::vector<std::string>& rows) {
    Enter();
    sqlite3_bind_int(detail_, 1, category);
    sqlite3_bind_int(detail_, 2, kDetailRows);
    char line[96];
    while (sqlite3_step(detail_) == SQLITE_ROW) {
      std::snprintf(line, sizeof line, "%s=%.2f",
                    reinterpret_cast<const char*>(sqlite3_column_text(detail_, 0)),
                    sqlite3_column_double(detail_, 1));
      rows.emplace_back(line);
    }
    sqlite3_reset(detail_);
    Leave();
  }

  long uses = 0;  // guarded by the checkout

 private:
  void Prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) != SQLITE_OK) Die("prepare", db_);
  }
  void Enter() {
    if (holders_.fetch_add(1) != 0) ++g_violations;
    ++uses;
  }
  void Leave() { holders_.fetch_sub(1); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* summary_ = nullptr;
  sqlite3_stmt* detail_ = nullptr;
  std::atomic<int> holders_{0};
  std::atomic<int>* open_;
};

// Builds and deletions of one summary name: get-or-build is right only if every build finds
// the earlier summaries of its name deleted.
struct NameStats {
  std::atomic<long> builds{0}, deletions{0};
};

// A rendered category summary, shared read-only.
struct Summary : Counted {
  Summary(NameStats* s, std::string t) : Counted(kSummary), stats(s), text(std::move(t)) {}
  ~Summary() {
    ++stats->deletions;
    if (g_serving.load()) ++g_expired;
  }
  NameStats* stats;
  std::string text;
};

// A scratch buffer for the rows of one detail query.
struct RowBuffer : Counted {
  RowBuffer() : Counted(kRowBuffer) { rows.reserve(kDetailRows); }
  std::vector<std::string> rows;
  std::atomic<int> holders{0};
};

struct Database {
  std::string path, poolName;
  std::atomic<int> open{0};  // connections open now
  std::atomic<int> mostOpen{0};
  std::vector<long> expectedCount = std::vector<long>(kCategories, 0);
  std::vector<double> expectedTotal = std::vector<double>(kCategories, 0);
};

// Creates the database file with `rows` items; remembers what the summaries must say.
void CreateDatabase(Database& d, int rows, unsigned seed) {
  sqlite3* db = nullptr;
  if (sqlite3_open(d.path.c_str(), &db) != SQLITE_OK) Die("create", db);
  auto exec = [db](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sql, db);
  };
  exec("CREATE TABLE items (id INTEGER PRIMARY KEY, category INTEGER, name TEXT, price REAL)");
  exec("CREATE INDEX items_category ON items (category)");
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr) !=
      SQLITE_OK) {
    Die("prepare insert", db);
  }
  for (int id = 0; id < rows; ++id) {
    seed = seed * 1103515245u + 12345u;
    const int category = static_cast<int>((seed >> 8) % kCategories);
    const double price = static_cast<double>((seed >> 4) % 10000) / 100.0;
    const std::string name = "item-" + std::to_string(id);
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_int(insert, 2, category);
    sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 4, price);
    if (sqlite3_step(insert) != SQLITE_DONE) Die("insert", db);
    sqlite3_reset(insert);
    ++d.expectedCount[category];
    d.expectedTotal[category] += price;
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  sqlite3_close(db);
}

std::string Render(int category, long count, double total) {
  char text[128];
  std::snprintf(text, sizeof text, "category %d: %ld items, %.2f in all", category, count, total);
  return text;
}

enum Count { kRequests, kHits, kRenders, kQueries, kDiscards, kTimeouts, kCounts };
struct alignas(64) WorkerCounts {
  std::atomic<long> n[kCounts] = {};
};
long Sum(const std::vector<WorkerCounts>& all, Count c) {
  long sum = 0;
  for (const WorkerCounts& w : all) sum += w.n[c].load();
  return sum;
}

struct Server {
  Options options;
  Database databases[kDatabases];
  std::vector<NameStats>* names;  // outlives the server, for the checks at the end
  std::atomic<bool> stop{false};
  std::atomic<int64_t> nextPassNs{0};
  tarnix::Pool pool;  // last: destroyed first, while the databases its objects refer to exist
};

int64_t NowNs() {
  const TimeValue t = timeget();
  return t.sec * 1000000000 + t.nsec;
}

// A connection of database `d`, opened when the database's pool has fewer than N; waits at
// most 5 s for one to come back (an empty lease then).
tarnix::Checkout<Connection> Connect(Server& s, Database& d) {
  return s.pool.TryCheckOutOneOf<Connection>(
      d.poolName, s.options.connections, std::chrono::seconds(5), [&d] {
        auto connection = std::make_unique<Connection>(d.path, &d.open);
        const int open = d.open.load();
        for (int seen = d.mostOpen.load();
             open > seen && !d.mostOpen.compare_exchange_weak(seen, open);) {
        }
        return connection;
      });
}

void Serve(Server& s, WorkerCounts& counts, unsigned seed) {
  while (!s.stop.load()) {
    seed = seed * 1103515245u + 12345u;
    const int db = static_cast<int>((seed >> 4) % kDatabases);
    // Ten categories are asked for at a time; every quarter second the window moves on, so
    // summaries that nobody asks for any more go idle and expire.
    const int window = static_cast<int>(NowNs() / 250000000) * 3;
    const int category = static_cast<int>((window + (seed >> 8) % 10) % kCategories);
    Database& d = s.databases[db];
    ++counts.n[kRequests];

    // The summary: from the cache, rendered by the first asker.
    NameStats& stats = (*s.names)[db * kCategories + category];
    bool rendered = false;
    auto summary = s.pool.Share<Summary>(
        "summary/" + std::to_string(db) + "/" + std::to_string(category),
        [&] {
          rendered = true;
          if (stats.builds.load() != stats.deletions.load()) ++g_violations;
          long count = 0;
          double total = 0;
          auto connection = Connect(s, d);
          if (!connection) throw std::runtime_error("no connection within 5 s");
          connection->Summary(category, &count, &total);
          ++counts.n[kQueries];
          ++stats.builds;
          return std::make_unique<Summary>(&stats, Render(category, count, total));
        },
        tarnix::ShareOptions(std::chrono::milliseconds(s.options.idleMs), /*age=*/false));
    ++counts.n[rendered ? kRenders : kHits];
    if (summary->text != Render(category, d.expectedCount[category], d.expectedTotal[category])) {
      ++g_violations;
    }

    // The detail rows, on a connection of its own, into a borrowed row buffer.
    auto rows = s.pool.Borrow<RowBuffer>("rows", [] { return std::make_unique<RowBuffer>(); });
    if (rows->holders.fetch_add(1) != 0) ++g_violations;
    rows->rows.clear();
    auto connection = Connect(s, d);
    if (!connection) {
      ++counts.n[kTimeouts];  // every connection stayed busy for 5 s: a stuck server
    } else {
      connection->Detail(category, rows->rows);
      ++counts.n[kQueries];
      const long expected = std::min<long>(kDetailRows, d.expectedCount[category]);
      if (static_cast<long>(rows->rows.size()) != expected) ++g_violations;
      // Now and then a connection "breaks": it is discarded and a new one opened later.
      if ((seed >> 12) % 512 == 0) {
        connection.Discard();
        ++counts.n[kDiscards];
      }
    }
    rows->holders.fetch_sub(1);
    summary.Release();

    const int64_t now = NowNs();
    int64_t due = s.nextPassNs.load();
    if (now >= due && s.nextPassNs.compare_exchange_strong(due, now + 10000000)) s.pool.Expire();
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
               "usage: tarnix_sqlite_server [--threads N] [--seconds S] [--connections C] "
               "[--rows R] [--idle-ms M]\n"
               "  --threads N      worker threads (default %d)\n"
               "  --seconds S      how long the workers serve requests (default %d)\n"
               "  --connections C  connections per database at most (default %d)\n"
               "  --rows R         rows per database (default %d)\n"
               "  --idle-ms M      a summary unused for M ms expires (default %d)\n",
               d.threads, d.seconds, d.connections, d.rows, d.idleMs);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return Usage(stdout, 0);
    int* target = flag == "--threads"       ? &o.threads
                  : flag == "--seconds"     ? &o.seconds
                  : flag == "--connections" ? &o.connections
                  : flag == "--rows"        ? &o.rows
                  : flag == "--idle-ms"     ? &o.idleMs
                                            : nullptr;
    char* end = nullptr;
    const long value = (target && i + 1 < argc) ? std::strtol(argv[++i], &end, 10) : 0;
    if (!target || end == nullptr || *end != '\0' || value < 1 || value > 10000000) {
      std::fprintf(stderr, "tarnix_sqlite_server: bad argument '%s'\n", argv[i]);
      return Usage(stderr, 2);
    }
    *target = static_cast<int>(value);
  }

  std::string folder = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  folder += "/tarnix-sqlite.XXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  std::printf(
      "tarnix sqlite server: %d threads, %d s, %d databases of %d rows in %s, "
      "%d connections each, summaries idle %d ms\n",
      o.threads, o.seconds, kDatabases, o.rows, folder.c_str(), o.connections, o.idleMs);

  std::vector<WorkerCounts> counts(o.threads);
  std::vector<NameStats> names(kDatabases * kCategories);
  int mostOpen[kDatabases] = {};
  {
    Server s;
    s.options = o;
    s.names = &names;
    for (int db = 0; db < kDatabases; ++db) {
      Database& d = s.databases[db];
      d.path = folder + "/shop-" + std::to_string(db) + ".db";
      d.poolName = "connections/shop-" + std::to_string(db);
      CreateDatabase(d, o.rows, 7u + static_cast<unsigned>(db));
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) {
      threads.emplace_back(
          [&s, &counts, i] { Serve(s, counts[i], 0x9e3779b9u * static_cast<unsigned>(i + 1)); });
    }
    long last[kCounts] = {}, lastExpired = 0;
    for (int second = 1; second <= o.seconds; ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
      long now[kCounts];
      for (int c = 0; c < kCounts; ++c) now[c] = Sum(counts, static_cast<Count>(c));
      std::printf(
          "%3ds  %8ld requests/s  cache hits %8ld  renders %5ld  queries %7ld  "
          "expired %4ld  discards %3ld  connections open %d+%d\n",
          second, now[kRequests] - last[kRequests], now[kHits] - last[kHits],
          now[kRenders] - last[kRenders], now[kQueries] - last[kQueries],
          g_expired.load() - lastExpired, now[kDiscards] - last[kDiscards],
          s.databases[0].open.load(), s.databases[1].open.load());
      std::fflush(stdout);
      std::copy(now, now + kCounts, last);
      lastExpired = g_expired.load();
    }
    s.stop.store(true);
    for (auto& t : threads) t.join();
    g_serving.store(false);
    for (int db = 0; db < kDatabases; ++db) mostOpen[db] = s.databases[db].mostOpen.load();
  }  // the pool deletes every summary, connection and buffer it still holds
  long unbalanced = 0, mostBuilds = 0;
  for (NameStats& n : names) {
    mostBuilds = std::max(mostBuilds, n.builds.load());
    unbalanced += n.builds.load() != n.deletions.load();
  }
  const long requests = Sum(counts, kRequests), renders = Sum(counts, kRenders);
  const long queries = Sum(counts, kQueries);
  std::printf(
      "\ntotals: %ld requests, %ld cache hits, %ld renders, %ld summaries expired, %ld queries, "
      "%ld discarded connections, %ld connections opened\n",
      requests, Sum(counts, kHits), renders, g_expired.load(), queries, Sum(counts, kDiscards),
      g_created[kConnection].load());

  std::printf("\nchecks:\n");
  Check(g_violations.load() == 0,
        "while serving: every connection used by one thread at a time, every row buffer by one "
        "holder, every summary and detail answer right, every render found the name's earlier "
        "summaries deleted");
  Check(mostOpen[0] <= o.connections && mostOpen[1] <= o.connections,
        "never more than %d connections per database (most open: %d and %d)", o.connections,
        mostOpen[0], mostOpen[1]);
  Check(Sum(counts, kTimeouts) == 0, "every request was served a connection");
  Check(g_connectionUses.load() == queries,
        "connection uses counted under the checkouts == queries (%ld)", queries);
  Check(unbalanced == 0,
        "get-or-build rendered each summary once per lifetime: builds == deletions for every "
        "name (most renders of a name: %ld)",
        mostBuilds);
  Check(Sum(counts, kHits) + renders == requests, "cache hits + renders == requests");
  const char* const kinds[] = {"connections", "summaries", "row buffers"};
  for (int k = 0; k < kKinds; ++k) {
    Check(g_created[k].load() == g_deleted[k].load(), "%s: %ld created, %ld deleted", kinds[k],
          g_created[k].load(), g_deleted[k].load());
  }

  for (int db = 0; db < kDatabases; ++db) {
    std::remove((folder + "/shop-" + std::to_string(db) + ".db").c_str());
  }
  rmdir(folder.c_str());
  std::printf("%s\n", g_ok ? "ok" : "FAILED");
  return g_ok ? 0 : 1;
}
