// StringSet: an insert-only set of texts for very many short keys (the paths
// of a phone's file listing). The texts are copied into large blocks and the
// table is open-addressed, so a key costs its bytes and one slot instead of
// a node, a string and their allocations, and a lookup touches one slot.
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
  // Forgets every text and frees the memory.
  void Clear();

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* data = nullptr;
    uint32_t size = 0;
    bool used = false;
  };
  size_t Find(std::string_view text, uint64_t hash) const;
  const char* Store(std::string_view text);
  void Grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
};

}  // namespace support
