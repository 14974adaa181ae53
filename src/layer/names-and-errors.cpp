// The typed layer's checks of names and its errors: the name check every call makes, the
// messages that name the call, the name and what was wrong, and the deadline of a timed form.
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

// Rejects bad names and turns failures into PoolError exceptions with uniform messages. The Throw
// helpers pick a code and a text and end in Throw, which has Describe put the call and the escaped
// name in front. AppendEscaped also serves the lists that ~Pool logs. DeadlineAfter stands apart:
// it turns a relative wait into a point in time.
__thread int64_t t_layerThreadId __attribute__((tls_model("initial-exec"))) = 0;

std::string_view CheckNameSlowly(const Name& given, const char* call) {
  if (given.null()) Throw(Errc::kBadName, call, "", "the name is null");
  const std::string_view name = given.view();
  if (name.find('\0') != std::string_view::npos) {
    Throw(Errc::kBadName, call, name, "the name contains a NUL byte");
  }
  // KeyFor puts this byte between a name and its generation, and BaseName cuts a key at the first
  // one, so a name that held it could pass for another name's key.
  if (name.find(kSeparator) != std::string_view::npos) {
    Throw(Errc::kBadName, call, name, "the name contains the reserved byte 0x1f");
  }
  return name;
}

void AppendEscaped(std::string& out, std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Byte 0x07 becomes \x07. The unsigned cast keeps bytes from 0x80 up out of this branch where
    // char is signed, so UTF-8 names pass unchanged.
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

std::string Describe(const char* call, std::string_view name, const char* text) {
  std::string out = "tarnix: ";
  out += call;
  out += "('";
  AppendEscaped(out, name);
  out += "'): ";
  out += text;
  return out;
}

void Throw(Errc code, const char* call, std::string_view name, const char* text) {
  throw PoolError(code, Describe(call, name, text));
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name if demangling fails; the text is copied before the buffer is
  // freed.
  std::string out = status == 0 && text != nullptr ? text : type.name();
  std::free(text);
  return out;
}

void ThrowMismatch(const char* call, std::string_view name, const std::type_info& held,
                   const std::type_info& asked) {
  const std::string text =
      "the name holds an object of type " + TypeName(held) + ", not " + TypeName(asked);
  Throw(Errc::kTypeMismatch, call, name, text.c_str());
}

void ThrowUnavailable(ResourcePool& raw, const char* call, std::string_view name) {
  // Only the return code matters here; the statistics are dropped.
  RPPoolStatistics unused;
  if (raw.GetStatistics(unused) == RP_UNAVAILABLE) {  // answers so only when closed
    Throw(Errc::kClosed, call, name, "the pool is closed");
  }
  Throw(Errc::kRefused, call, name,
        "refused: called from inside the pool's own expiry pass, removal or contents report "
        "(a destructor or IsExpired that it runs, or a log sink), where the pool takes no "
        "calls; the pool's log names the walk when it ends");
}

void ThrowNegativeIdle(Name given, bool timed) {
  Throw(Errc::kBadLimit, timed ? "TryShare" : "Share", given.view(),
        "a ShareOptions time (maxIdle, maxAge or refreshAge) is negative (zero: off)");
}

TimeValue DeadlineAfter(std::chrono::nanoseconds wait) {
  TimeValue now = timeget();
  // A zero or negative wait gives a deadline that is already due.
  if (wait.count() <= 0) return now;
  // Carries whole seconds out of the nanoseconds: at 5 s 900000000 ns, a wait of 1.3 s gives total
  // 1200000000, so sec becomes 5 + 1 + 1 = 7 and nsec 200000000.
  const int64_t total = now.nsec + wait.count() % 1000000000;
  now.sec += wait.count() / 1000000000 + total / 1000000000;
  now.nsec = total % 1000000000;
  return now;
}
}  // namespace detail

}  // namespace tarnix
