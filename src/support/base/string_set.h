// StringSet: an insert-only set of texts for very many short keys (the paths
// of a phone's file listing). The texts are copied into large blocks and the
// table is open-addressed, so a key costs its bytes and one slot instead of
// a node, a string and their allocations, and a lookup touches one slot.
// A Mark taken between inserts lets the set forget, in one step, every text
// inserted after it (a batch of texts that turned out not to count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace support {

class StringSet {
 public:
  // Adds a copy of `text` unless an equal text is present; tells whether it did.
  bool Insert(std::string_view text);
  bool Contains(std::string_view text) const;
  size_t size() const { return size_; }
  // Forgets every text and frees the memory; marks taken before no longer apply.
  void Clear();

  // The set as it is now, for RewindTo.
  struct Mark {
    size_t size = 0;
    size_t blocks = 0;
    char* free = nullptr;
    size_t left = 0;
  };
  Mark Now() const { return Mark{size_, blocks_.size(), free_, left_}; }
  // Forgets every text inserted since `mark` was taken, and the arena memory
  // they used; the texts inserted before stay, exactly as they were. Costs one
  // pass over the table when anything is forgotten, nothing otherwise.
  void RewindTo(const Mark& mark);

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* data = nullptr;  // nullptr: the slot is free ("" is stored as "")
    uint32_t size = 0;
    uint32_t order = 0;  // how many texts were in the set when this one came
    bool used() const { return data != nullptr; }
  };
  size_t Find(std::string_view text, uint64_t hash) const;
  const char* Store(std::string_view text);
  void Grow();
  // Puts the used slots of `old` into slots_, which is empty and large enough.
  void Rehash(const std::vector<Slot>& old, size_t keep_below_order);

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
};

}  // namespace support
