// A strict reader of the Prometheus text exposition format, for the tests of Pool::Metrics:
// it checks what a scraper relies on (names and label syntax, escapes in label values and in
// HELP text, one HELP and one TYPE line per family before its samples, every sample in the
// family declared last, counters named *_total with values not below zero, histograms whose
// buckets are written in rising `le` order, are cumulative, end in +Inf and match their _count,
// with a _sum beside them) and returns the samples by series.
#ifndef TARNIX_TESTS_SUPPORT_PROMETHEUS_TEXT_H_
#define TARNIX_TESTS_SUPPORT_PROMETHEUS_TEXT_H_

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnix_test {

// Parses a metrics page line by line into a map of samples and a list of every rule the text
// breaks, so a test can check both the values and the form. TYPE lines set the current family, and
// each sample line after them is split into name, labels and value and judged against that family.
// Histogram samples are also gathered per series on the way and cross-checked once the whole text
// has been read. Errors do not stop the parse, so a test should look at the error list before it
// relies on the samples.
struct Exposition {
  // "name{k1=\"v1\",k2=\"v2\"}" (labels sorted, values unescaped) -> value
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family -> type
  std::vector<std::string> errors;           // empty when the text is well-formed

  // Answers NaN for an absent series. NaN equals nothing, itself included, so an equality check on
  // a misspelt series fails instead of matching a zero.
  double Value(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? NAN : it->second;
  }
};

namespace prometheus_detail {

// The cast matters because isalpha and isdigit are undefined for negative char values, which bytes
// above 127 can be. A digit is accepted except in first place.
inline bool NameChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// Moves `at` to the first character that cannot belong to the name. On false nothing was consumed.
inline bool ReadName(const std::string& line, size_t& at, std::string& name) {
  const size_t start = at;
  while (at < line.size() && NameChar(line[at], at == start)) ++at;
  name = line.substr(start, at - start);
  return !name.empty();
}

// The map hands the labels over sorted, so their order in the text does not change the key. A
// series without labels still gets braces: up becomes up{}, and that is the form to look up.
inline std::string Key(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string key = name + "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) key += ",";
    key += k + "=\"" + v + "\"";
    first = false;
  }
  return key + "}";
}

}  // namespace prometheus_detail

inline Exposition ParseExposition(const std::string& text) {
  using namespace prometheus_detail;
  Exposition out;
  // Only records the error; each caller decides whether to skip the line or go on with it.
  auto fail = [&](int line, const std::string& why) {
    out.errors.push_back("line " + std::to_string(line) + ": " + why);
  };
  std::set<std::string> helped;
  std::string family;  // the family whose samples may follow
  // Histogram series (labels without le) -> (le -> bucket value), and _count values.
  std::map<std::string, std::map<double, double>> buckets;
  std::map<std::string, double> counts;
  std::set<std::string> sums;  // histogram series with a _sum
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  if (!text.empty() && text.back() != '\n') fail(0, "the text does not end with a newline");
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, what, name;
      words >> hash >> what >> name;
      if (what == "HELP") {
        if (!helped.insert(name).second) fail(number, "a second HELP for " + name);
        // HELP text escapes backslash and newline only.
        for (size_t i = line.find(name) + name.size(); i < line.size(); ++i) {
          if (line[i] != '\\') continue;
          if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != 'n')) {
            fail(number, "bad escape in the HELP of " + name);
          }
          // Steps over the escaped character, so that in two backslashes followed by n the second
          // backslash does not start an escape of its own.
          ++i;
        }
      } else if (what == "TYPE") {
        std::string type;
        words >> type;
        if (out.types.count(name)) fail(number, "a second TYPE for " + name);
        if (!helped.count(name)) fail(number, "TYPE before HELP for " + name);
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
            type != "untyped") {
          fail(number, "unknown type " + type);
        }
        if (type == "counter" &&
            (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0)) {
          fail(number, "counter " + name + " does not end in _total");
        }
        out.types[name] = type;
        family = name;
      }
      continue;
    }
    size_t at = 0;
    std::string name;
    if (!ReadName(line, at, name)) {
      fail(number, "no metric name");
      continue;
    }
    std::map<std::string, std::string> labels;
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        std::string label;
        // The length test comes before both lookups, which keeps line[at] and line[at + 1] in
        // range.
        if (!ReadName(line, at, label) || at + 1 >= line.size() || line[at] != '=' ||
            line[at + 1] != '"') {
          fail(number, "bad label");
          break;
        }
        at += 2;
        std::string value;
        while (at < line.size() && line[at] != '"') {
          // Takes the escaped character together with its backslash, so an escaped quote does not
          // end the value: a\"b is stored as a"b.
          if (line[at] == '\\' && at + 1 < line.size()) {
            const char e = line[++at];
            value += e == 'n' ? '\n' : e;
            if (e != 'n' && e != '\\' && e != '"') fail(number, "bad escape");
          } else {
            value += line[at];
          }
          ++at;
        }
        if (at >= line.size()) {
          fail(number, "unterminated label value");
          break;
        }
        ++at;  // the closing quote
        if (labels.count(label)) fail(number, "label " + label + " twice");
        if (label.compare(0, 2, "__") == 0) fail(number, "reserved label name " + label);
        labels[label] = value;
        // A comma right before the closing brace is accepted.
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size() || line[at] != '}') {
        fail(number, "labels not closed");
        continue;
      }
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') {
      fail(number, "no space before the value");
      continue;
    }
    const std::string valueText = line.substr(at + 1);
    char* end = nullptr;
    const double value = std::strtod(valueText.c_str(), &end);
    // strtod has to consume all of the text, so a timestamp after the value is reported as a bad
    // value.
    if (valueText.empty() || *end != '\0') {
      fail(number, "bad value '" + valueText + "'");
      continue;
    }
    // The sample belongs to the family declared last.
    const std::string type = out.types.count(family) ? out.types[family] : "";
    bool belongs = name == family;
    if (type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"})
        belongs = belongs || name == family + suffix;
      // A histogram has no sample under its bare name: family h takes h_bucket, h_sum and h_count,
      // but not h.
      if (name == family) belongs = false;
    }
    if (!belongs) fail(number, name + " outside its family (last TYPE: " + family + ")");
    if (type == "counter" && value < 0) fail(number, "counter " + name + " below zero");
    if (type == "histogram") {
      // Without `le`, the buckets of one series share a key with its _sum and _count:
      // h_bucket{le="1",op="get"} and h_count{op="get"} both lead to h{op="get"}.
      std::map<std::string, std::string> rest = labels;
      rest.erase("le");
      const std::string series = Key(family, rest);
      if (name == family + "_bucket") {
        double le = NAN;
        if (!labels.count("le")) {
          fail(number, "bucket without le");
        } else if (labels["le"] == "+Inf") {
          le = INFINITY;
        } else {
          char* leEnd = nullptr;
          le = std::strtod(labels["le"].c_str(), &leEnd);
          if (labels["le"].empty() || *leEnd != '\0') fail(number, "bad le " + labels["le"]);
        }
        auto& byLe = buckets[series];
        // The map is sorted by `le`, so its last key is the highest bound so far. The negated >
        // also catches a repeated bound and the NaN left by a missing `le`, which <= would let
        // through.
        if (!byLe.empty() && !(le > byLe.rbegin()->first)) {
          fail(number, "bucket le=" + labels["le"] + " not above the one before");
        }
        // NaN differs from its own floor, so it is rejected here as well.
        if (value != std::floor(value) || value < 0) fail(number, "bucket count " + valueText);
        byLe[le] = value;
      } else {
        if (labels.count("le")) fail(number, "le on " + name);
        if (name == family + "_count") counts[series] = value;
        if (name == family + "_sum") sums.insert(series);
      }
    }
    const std::string key = Key(name, labels);
    if (out.samples.count(key)) fail(number, "series " + key + " twice");
    // A repeated series keeps its last value, next to the error.
    out.samples[key] = value;
  }
  // These checks wait until the end because a _count or _sum may follow its buckets anywhere in
  // the text.
  for (const auto& [series, count] : counts) {
    if (!buckets.count(series)) out.errors.push_back(series + ": a _count without buckets");
  }
  for (const auto& [series, byLe] : buckets) {
    double last = 0;
    for (const auto& [le, v] : byLe) {
      // Walks the buckets by rising bound, so counts of 1, 3, 2 give one error, at the 2.
      if (v < last) out.errors.push_back(series + ": buckets not cumulative");
      last = v;
    }
    if (!byLe.count(INFINITY)) out.errors.push_back(series + ": no +Inf bucket");
    // The last bucket has the highest bound, which is +Inf when that bucket exists. Testing for
    // the series first keeps counts[series] from adding an entry.
    if (!counts.count(series) || counts[series] != byLe.rbegin()->second) {
      out.errors.push_back(series + ": +Inf bucket and _count differ");
    }
    if (!sums.count(series)) out.errors.push_back(series + ": no _sum");
  }
  return out;
}

}  // namespace tarnix_test

#endif  // TARNIX_TESTS_SUPPORT_PROMETHEUS_TEXT_H_
