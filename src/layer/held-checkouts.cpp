// The per-thread record of the CheckOutOneOf objects a thread has out through the layer (see
// held-checkouts.h): a small array of plain records, each with its name inline when it is short.
#include "layer/held-checkouts.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "layer/thread-record.h"

namespace tarnix {
namespace detail {

namespace {

struct Hold {
  uint64_t pool;
  const void* token;
  char kind;
  uint32_t size;
  char* longText;  // the name when it is longer than kInline bytes (new[]), else null
  static constexpr uint32_t kInline = 40;
  char text[kInline];

  std::string_view Name() const { return {longText != nullptr ? longText : text, size}; }
};

// A thread's holds, in the order noted (an end takes the last one's place). Few at a time.
struct Holds {
  Holds() { items.reserve(8); }
  ~Holds() {
    for (Hold& hold : items) delete[] hold.longText;
  }
  std::vector<Hold> items;
};

__thread Holds* t_holds __attribute__((tls_model("initial-exec"))) = nullptr;

void FreeHolds(void* block) {
  delete static_cast<Holds*>(block);
  t_holds = nullptr;  // a later hold (from another key's destructor) makes a new block
}

// The calling thread's record, made if need be (thread-record.h). Throws std::bad_alloc.
Holds& OwnHolds() { return OwnThreadRecord<Holds, FreeHolds>(t_holds); }

}  // namespace

int CheckoutHoldCount(uint64_t pool, char kind, std::string_view name) {
  const Holds* holds = t_holds;
  if (holds == nullptr) return 0;
  int count = 0;
  for (const Hold& hold : holds->items) {
    count += hold.pool == pool && hold.kind == kind && hold.Name() == name;
  }
  return count;
}

void NoteCheckout(uint64_t pool, char kind, const void* token, std::string_view name) {
  Holds& holds = OwnHolds();
  char* longText = nullptr;
  if (name.size() > Hold::kInline) longText = new char[name.size()];
  try {
    holds.items.emplace_back();
  } catch (...) {
    delete[] longText;
    throw;
  }
  // Written in place: a record built aside and copied in would be read back in wide loads
  // just after its name's bytes were stored, which stalls.
  Hold& hold = holds.items.back();
  hold.pool = pool;
  hold.token = token;
  hold.kind = kind;
  hold.size = static_cast<uint32_t>(name.size());
  hold.longText = longText;
  if (!name.empty())
    std::memcpy(longText != nullptr ? longText : hold.text, name.data(), name.size());
}

void EndCheckout(uint64_t pool, const void* token) noexcept {
  Holds* holds = t_holds;
  if (holds == nullptr) return;
  std::vector<Hold>& items = holds->items;
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].pool == pool && items[i].token == token) {
      delete[] items[i].longText;
      if (i + 1 != items.size()) items[i] = items.back();
      items.pop_back();
      return;
    }
  }
}

}  // namespace detail
}  // namespace tarnix
