#pragma once
// The capture store's records of one kind, oldest first, found by key. A
// full store drops its oldest record for every new one, so the records sit
// in a ring and the index is an open-addressing table of sequence numbers:
// neither allocates once the store is full, where a deque and a node-based
// map allocated and freed on every push.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrift::inspector {

// Item is default-constructible and movable; KeyOf(item) gives its key,
// which no other operation than add changes.
template <class Item, class KeyOf>
class RecordList {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The i-th oldest.
  Item& at(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const Item& at(std::size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  Item& oldest() { return at(0); }

  // A key added again is found under its later item, also once the
  // earlier one has left.
  void add(Item&& item) {
    if (count_ == ring_.size()) growRing();
    const std::uint64_t seq = firstSeq_ + count_;
    at(count_) = std::move(item);
    ++count_;
    if ((used_ + 1) * 2 > index_.size()) growIndex();
    std::string_view key = KeyOf{}(at(count_ - 1));
    const std::uint64_t hash = hashOf(key);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      Slot& s = index_[i];
      if (s.seq1 == 0) {
        s = {seq + 1, hash};
        ++used_;
        return;
      }
      if (s.hash == hash && KeyOf{}(bySeq(s.seq1 - 1)) == key) {
        s.seq1 = seq + 1;
        return;
      }
    }
  }

  void dropOldest() {
    std::string_view key = KeyOf{}(oldest());
    if (std::size_t i = slotOf(key); i != kNone && index_[i].seq1 - 1 == firstSeq_) erase(i);
    oldest() = Item{};
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    ++firstSeq_;
  }

  Item* find(std::string_view key) {
    std::size_t i = slotOf(key);
    return i == kNone ? nullptr : &bySeq(index_[i].seq1 - 1);
  }
  const Item* find(std::string_view key) const { return const_cast<RecordList*>(this)->find(key); }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  struct Slot {
    std::uint64_t seq1 = 0;  // the item's sequence number + 1; 0 when free
    std::uint64_t hash = 0;
  };

  // Request ids are random hex: a word from each end of the key is hash
  // enough, where hashing every byte cost more than the look-up.
  static std::uint64_t hashOf(std::string_view key) {
    std::uint64_t a = 0, b = 0;
    if (key.size() >= 8) {
      std::memcpy(&a, key.data(), 8);
      std::memcpy(&b, key.data() + key.size() - 8, 8);
    } else {
      for (char c : key) a = (a << 8) | static_cast<unsigned char>(c);
    }
    std::uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL) ^ key.size()) * 0xff51afd7ed558ccdULL;
    return h ^ (h >> 29);
  }

  std::size_t mask() const { return index_.size() - 1; }
  Item& bySeq(std::uint64_t seq) { return at(static_cast<std::size_t>(seq - firstSeq_)); }

  std::size_t slotOf(std::string_view key) {
    if (used_ == 0) return kNone;
    const std::uint64_t hash = hashOf(key);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = index_[i];
      if (s.seq1 == 0) return kNone;
      if (s.hash == hash && KeyOf{}(bySeq(s.seq1 - 1)) == key) return i;
    }
  }

  // Backward-shift deletion: the slots after the hole that may move into
  // it do, so that no probe ever stops short at a hole.
  void erase(std::size_t hole) {
    for (std::size_t j = (hole + 1) & mask(); index_[j].seq1 != 0; j = (j + 1) & mask()) {
      const std::size_t home = index_[j].hash & mask();
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      index_[hole] = index_[j];
      hole = j;
    }
    index_[hole] = {};
    --used_;
  }

  void growRing() {
    std::vector<Item> bigger(ring_.empty() ? 8 : ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(at(i));
    ring_ = std::move(bigger);
    head_ = 0;
  }

  void growIndex() {
    std::vector<Slot> old = std::exchange(index_, std::vector<Slot>(index_.empty() ? 16 : index_.size() * 2));
    for (const Slot& s : old) {
      if (s.seq1 == 0) continue;
      std::size_t i = s.hash & mask();
      while (index_[i].seq1 != 0) i = (i + 1) & mask();
      index_[i] = s;
    }
  }

  std::vector<Item> ring_;  // a power of two in size, or empty
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t firstSeq_ = 0;  // of the oldest
  std::vector<Slot> index_;     // a power of two in size, at most half used
  std::size_t used_ = 0;
};

}  // namespace wendrift::inspector
