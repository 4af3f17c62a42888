/*
 * Keeps a set of texts in a hash table with linear probing, whose slots point to copies packed
 * into large blocks. Insert grows the table before it searches, so a free slot remains to end each
 * probe. Slots also record the order of insertion, which lets RewindTo drop everything added after
 * a mark.
 */
#include "support/base/string_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace support {

namespace {
constexpr size_t kBlockBytes = size_t{1} << 20;
// Must be a power of two: Grow only doubles it, and the probes use size - 1 as a bit mask.
constexpr size_t kFirstSlots = 1024;
}  // namespace

// Returns the slot holding `text`, or the free slot where it belongs. The table must not be empty.
// With 1024 slots, a probe starting at 1023 goes on at 0.
size_t StringSet::Find(std::string_view text, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used()) return i;
    if (slot.hash == hash && slot.size == text.size() &&
        (text.empty() || std::memcmp(slot.data, text.data(), text.size()) == 0)) {
      return i;
    }
  }
}

bool StringSet::Contains(std::string_view text) const {
  if (slots_.empty()) return false;
  return slots_[Find(text, std::hash<std::string_view>{}(text))].used();
}

bool StringSet::Insert(std::string_view text) {
  // Slots hold sizes and orders in 32 bits, so the program stops rather than cut one short.
  if (text.size() > std::numeric_limits<uint32_t>::max()) std::abort();
  if (size_ >= std::numeric_limits<uint32_t>::max()) std::abort();
  // Keeps the table at most half full: with 1024 slots, the 513th text makes it 2048. It must come
  // before Find, since growing moves the slots.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const uint64_t hash = std::hash<std::string_view>{}(text);
  Slot& slot = slots_[Find(text, hash)];
  if (slot.used()) return false;
  slot = Slot{hash, Store(text), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(size_)};
  ++size_;
  return true;
}

const char* StringSet::Store(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() > left_) {
    // A text larger than a block gets one of its own size; what was left of the previous block
    // stays unused.
    const size_t bytes = std::max(kBlockBytes, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    free_ = blocks_.back().get();
    left_ = bytes;
  }
  char* stored = free_;
  std::memcpy(stored, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  return stored;
}

void StringSet::Rehash(const std::vector<Slot>& old, size_t keep_below_order) {
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    // Orders count from 0, so a mark at size 3 keeps orders 0, 1 and 2.
    if (!slot.used() || slot.order >= keep_below_order) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].used()) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void StringSet::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
  Rehash(old, std::numeric_limits<size_t>::max());
}

void StringSet::RewindTo(const Mark& mark) {
  if (size_ <= mark.size) return;
  // Linear probing cannot simply free a slot (a later key may have probed
  // past it), so the table is built again from the texts that stay.
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size(), Slot{});
  Rehash(old, mark.size);
  size_ = mark.size;
  // The kept slots point only into blocks that existed at the mark, so later blocks can be freed.
  blocks_.resize(mark.blocks);
  free_ = mark.free;
  left_ = mark.left;
}

void StringSet::Clear() {
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<Slot>().swap(slots_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  free_ = nullptr;
  left_ = 0;
  size_ = 0;
}

}  // namespace support
