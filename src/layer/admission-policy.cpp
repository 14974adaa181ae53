// The admission policy of bounded shared objects: the frequency sketch, the window and the
// two segments of the main region, and the choice of what to delete (admission-policy.h).
#include "layer/admission-policy.h"

#include <algorithm>

namespace tarnix {
namespace detail {

namespace {

// The finaliser of splitmix64: every input bit reaches every output bit.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

uint64_t PowerOfTwoAtLeast(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

constexpr uint32_t kNil = ~uint32_t{0};
constexpr int kVictimSample = 8;
// The sketch's first size, in entries: it doubles as the objects held outgrow it.
constexpr uint64_t kFirstSketch = 1024;

}  // namespace

uint64_t HashKey(const char* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ull;
  }
  return Mix(h);
}

// --- The sketch.

FrequencySketch::FrequencySketch(uint64_t entries) { Resize(entries); }

void FrequencySketch::Resize(uint64_t entries) {
  entries_ = std::max<uint64_t>(entries, 1);
  // Capped at 2^24 words (128 MiB would be absurd for a pool; 2^24 keys is plenty).
  const uint64_t words =
      PowerOfTwoAtLeast(std::min<uint64_t>(std::max<uint64_t>(entries_, 8), uint64_t{1} << 24));
  table_.assign(words, 0);
  blockMask_ = words / 8 - 1;
  // 80 accesses per entry between halvings: on the benchmark's Zipf traces, 40 cost up to 0.4
  // points of hit ratio and 120 moved rows both ways (bench/hit_ratio_bench.cpp).
  sampleSize_ = 80 * entries_;
  additions_ = 0;
}

// A key's four counters: row r is in word 2r or 2r+1 of the key's block, at the nibble that
// bits of the hash's upper half pick.
void FrequencySketch::Increment(uint64_t hash, unsigned times) {
  const uint64_t h = Mix(hash);
  const uint64_t base = (h & blockMask_) * 8;
  const uint64_t pick = h >> 32;  // the block takes the low bits (at most 21 of them)
  uint64_t* word[4];
  unsigned shift[4];
  unsigned least = 15;
  for (unsigned row = 0; row < 4; ++row) {
    const unsigned select = static_cast<unsigned>(pick >> (row * 8)) & 0x1f;
    word[row] = &table_[base + 2 * row + (select >> 4)];
    shift[row] = (select & 15) * 4;
    least = std::min(least, static_cast<unsigned>((*word[row] >> shift[row]) & 15));
  }
  // Conservative update: each counter is raised to the key's new estimate at most, so keys
  // that share a counter with a frequent one are not counted up with it.
  const unsigned target = std::min(15u, least + times);
  for (unsigned row = 0; row < 4; ++row) {
    const unsigned counter = static_cast<unsigned>((*word[row] >> shift[row]) & 15);
    if (counter < target) *word[row] += static_cast<uint64_t>(target - counter) << shift[row];
  }
  // Every access brings the halving nearer, also those of a key already at 15: counting only
  // the counters' rises would stop the ageing once the keys asked for are few and all at 15,
  // and a key once hot would keep its count however long it is not asked for.
  additions_ += times;
  if (additions_ >= sampleSize_) Halve();
}

void FrequencySketch::Prefetch(uint64_t hash) const {
  __builtin_prefetch(&table_[(Mix(hash) & blockMask_) * 8], 1);
}

int FrequencySketch::Frequency(uint64_t hash) const {
  const uint64_t h = Mix(hash);
  const uint64_t base = (h & blockMask_) * 8;
  const uint64_t pick = h >> 32;  // the block takes the low bits (at most 21 of them)
  int least = 15;
  for (unsigned row = 0; row < 4; ++row) {
    const unsigned select = static_cast<unsigned>(pick >> (row * 8)) & 0x1f;
    const uint64_t word = table_[base + 2 * row + (select >> 4)];
    least = std::min(least, static_cast<int>((word >> ((select & 15) * 4)) & 15));
  }
  return least;
}

// Ageing: every counter halves, so a key must keep being asked for to keep its count.
void FrequencySketch::Halve() {
  for (uint64_t& word : table_) word = (word >> 1) & 0x7777777777777777ull;
  additions_ /= 2;
}

// --- The policy.

AdmissionPolicy::AdmissionPolicy(uint64_t capacity)
    : capacity_(std::max<uint64_t>(capacity, 1)),
      windowMax_(std::max<uint64_t>(capacity_ / 100, 1)),
      protectedMax_((capacity_ - std::min(capacity_, windowMax_)) * 8 / 10),
      nodes_(kHeads),
      sketch_(std::min<uint64_t>(capacity_, kFirstSketch)) {
  for (uint32_t head = 0; head < kHeads; ++head) {
    nodes_[head].prev = head;
    nodes_[head].next = head;
  }
}

uint64_t& AdmissionPolicy::WeightOf(Region region) {
  switch (region) {
    case kWindow:
      return windowWeight_;
    case kProbation:
      return probationWeight_;
    case kProtected:
      return protectedWeight_;
    default:
      return chosen_;
  }
}

void AdmissionPolicy::Unlink(uint32_t index) {
  Node& node = nodes_[index];
  WeightOf(node.region) -= node.weight;
  if (node.region != kChosen) {
    nodes_[node.prev].next = node.next;
    nodes_[node.next].prev = node.prev;
  }
  node.region = kFree;
}

void AdmissionPolicy::LinkLast(uint32_t index, Region region) {
  Node& node = nodes_[index];
  node.region = region;
  WeightOf(region) += node.weight;
  if (region == kChosen) return;
  node.hit = false;
  const uint32_t head = HeadOf(region);
  node.prev = nodes_[head].prev;
  node.next = head;
  nodes_[node.prev].next = index;
  nodes_[head].prev = index;
}

AdmissionPolicy::Node* AdmissionPolicy::Find(Handle handle) {
  const uint32_t index = Slot(handle);
  if (index < kHeads || index >= nodes_.size()) return nullptr;
  Node& node = nodes_[index];
  if (node.region == kFree || node.stamp != static_cast<uint32_t>(handle >> 32)) return nullptr;
  return &node;
}

const AdmissionPolicy::Node* AdmissionPolicy::Find(Handle handle) const {
  return const_cast<AdmissionPolicy*>(this)->Find(handle);
}

bool AdmissionPolicy::Resident(Handle handle) const { return Find(handle) != nullptr; }

AdmissionPolicy::Handle AdmissionPolicy::Add(uint64_t hash, uint64_t weight) {
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& node = nodes_[index];
  node.hash = hash;
  node.weight = std::max<uint64_t>(weight, 1);
  ++node.stamp;
  if (node.stamp == 0) node.stamp = 1;
  LinkLast(index, kWindow);
  total_ += node.weight;
  ++count_;
  // The sketch grows with the objects held, up to one entry per unit of capacity (a large
  // capacity whose objects are few or heavy keeps a small sketch, which stays in the cache).
  if (count_ > sketch_.entries() && sketch_.entries() < capacity_) {
    sketch_.Resize(std::min(capacity_, 2 * sketch_.entries()));
  }
  sketch_.Increment(hash);
  return (static_cast<uint64_t>(node.stamp) << 32) | index;
}

void AdmissionPolicy::Touch(Handle handle, unsigned times) {
  Node* node = Find(handle);
  if (node == nullptr) return;
  sketch_.Increment(node->hash, times);
  switch (node->region) {
    case kWindow:
    case kProtected:
      // Only marked: Oldest moves it ahead when it reaches the least recent end.
      if (!node->hit) node->hit = true;
      break;
    case kProbation: {
      const uint32_t index = Slot(handle);
      Unlink(index);
      LinkLast(index, kProtected);
      FitProtected();
      break;
    }
    default:  // chosen: it may still go; its count is what a later return to the pool uses
      break;
  }
}

void AdmissionPolicy::Prefetch(const Handle* handles, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t index = Slot(handles[i]);
    if (index < nodes_.size()) __builtin_prefetch(&nodes_[index], 1);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t index = Slot(handles[i]);
    if (index < nodes_.size()) sketch_.Prefetch(nodes_[index].hash);
  }
}

uint32_t AdmissionPolicy::Oldest(Region region) {
  for (;;) {
    const uint32_t index = First(region);
    if (index == HeadOf(region)) return kNil;
    if (!nodes_[index].hit) return index;
    Unlink(index);  // hit since it was put at the recent end: it goes there again
    LinkLast(index, region);
  }
}

// Pushes the least recent protected objects back to probation until the segment fits.
void AdmissionPolicy::FitProtected() {
  while (protectedWeight_ > protectedMax_ && !Empty(kProtected)) {
    const uint32_t index = Oldest(kProtected);
    Unlink(index);
    LinkLast(index, kProbation);
  }
}

void AdmissionPolicy::Remove(Handle handle) {
  Node* node = Find(handle);
  if (node == nullptr) return;
  const uint32_t index = Slot(handle);
  total_ -= node->weight;
  --count_;
  Unlink(index);
  ++node->stamp;  // every handle of this life is stale from now on
  free_.push_back(index);
}

void AdmissionPolicy::Keep(Handle handle) {
  Node* node = Find(handle);
  if (node == nullptr || node->region != kChosen) return;
  const uint32_t index = Slot(handle);
  const Region from = node->from;
  Unlink(index);
  LinkLast(index, from);
  if (from == kProtected) FitProtected();
}

void AdmissionPolicy::ChooseNode(uint32_t index) {
  nodes_[index].from = nodes_[index].region;
  Unlink(index);
  LinkLast(index, kChosen);
}

bool AdmissionPolicy::Admit(uint64_t candidateHash, uint64_t victimHash) {
  const int candidate = sketch_.Frequency(candidateHash);
  const int victim = sketch_.Frequency(victimHash);
  if (candidate > victim) return true;
  // A warm candidate sometimes wins a tie or a narrow loss, so that keys made to collide with
  // a hot victim in the sketch cannot keep every newcomer out.
  if (candidate <= 5) return false;
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  return (random_ & 127) == 0;
}

size_t AdmissionPolicy::Choose(Handle* out, size_t max) {
  // What overflows the window goes to probation's recent end: those are the candidates.
  uint64_t candidates = 0;
  while (windowWeight_ > windowMax_ && !Empty(kWindow)) {
    const uint32_t index = Oldest(kWindow);
    Unlink(index);
    LinkLast(index, kProbation);
    ++candidates;
  }
  uint32_t candidate = candidates > 0 ? Last(kProbation) : kNil;
  size_t n = 0;
  auto choose = [&](uint32_t index) {
    ChooseNode(index);
    out[n++] = (static_cast<uint64_t>(nodes_[index].stamp) << 32) | index;
  };
  while (total_ - chosen_ > capacity_ && n < max) {
    // The victim: probation's least recent object, else protected's, else the window's.
    uint32_t victim = kNil;
    for (Region region : {kProbation, kProtected, kWindow}) {
      if (!Empty(region)) {
        victim = Oldest(region);
        break;
      }
    }
    if (victim == kNil) break;  // everything is chosen already
    if (nodes_[victim].region == kProbation) {
      // The least frequent of the few least recent probation objects.
      int least = sketch_.Frequency(nodes_[victim].hash);
      uint32_t at = nodes_[victim].next;
      for (int look = 1; look < kVictimSample && at >= kHeads && at != candidate; ++look) {
        const int f = sketch_.Frequency(nodes_[at].hash);
        if (f < least) {
          least = f;
          victim = at;
        }
        at = nodes_[at].next;
      }
    }
    if (candidate == kNil || candidate == victim) {
      choose(victim);
      candidate = kNil;
      continue;
    }
    // The candidate walks from probation's recent end towards the victim, one per round.
    const uint32_t before = nodes_[candidate].prev;
    --candidates;
    if (nodes_[candidate].weight > capacity_) {
      choose(candidate);
    } else if (Admit(nodes_[candidate].hash, nodes_[victim].hash)) {
      choose(victim);
    } else {
      choose(candidate);
    }
    candidate =
        candidates > 0 && before >= kHeads && nodes_[before].region == kProbation ? before : kNil;
  }
  return n;
}

}  // namespace detail
}  // namespace tarnix
