#pragma once
// A small insertion-ordered table keyed by name, for per-frame data. clear() forgets the entries
// but keeps every name and buffer it has seen, so a table refilled frame after frame with the same
// names stops allocating once it has met each name once. Lookups take string views.

#include <Eigen/Core>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quiltra::skeleton {

template <class Value>
class NamedTable {
 public:
  struct Entry {
    std::string_view name;
    const Value& value;
  };

  class const_iterator {
   public:
    const_iterator(const NamedTable* table, std::size_t position)
        : table_(table), position_(position) {}
    Entry operator*() const {
      const Slot& slot = table_->slots_[table_->order_[position_]];
      return {slot.name, slot.value};
    }
    const_iterator& operator++() {
      ++position_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const NamedTable* table_;
    std::size_t position_;
  };

  // Sets `name` to `value`; a name not in the table goes last.
  Value& set(std::string_view name, const Value& value) {
    Slot& slot = slot_for(name);
    slot.value = value;
    return slot.value;
  }

  const Value* find(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end() || slots_[it->second].generation != generation_) return nullptr;
    return &slots_[it->second].value;
  }
  Value* find(std::string_view name) {
    return const_cast<Value*>(static_cast<const NamedTable*>(this)->find(name));
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  void clear() {
    order_.clear();
    ++generation_;
  }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, order_.size()}; }

 private:
  struct Slot {
    std::string name;
    Value value{};
    std::uint64_t generation = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  Slot& slot_for(std::string_view name) {
    auto it = index_.find(name);
    if (it == index_.end()) {
      it = index_.emplace(std::string(name), static_cast<std::uint32_t>(slots_.size())).first;
      slots_.push_back(Slot{std::string(name), Value{}, 0});
    }
    Slot& slot = slots_[it->second];
    if (slot.generation != generation_) {
      slot.generation = generation_;
      order_.push_back(it->second);
    }
    return slot;
  }

  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
  std::vector<std::uint32_t> order_;  // slots of the present entries, in insertion order
  std::uint64_t generation_ = 1;
};

// Name -> 3-D position (mm).
using PointMap = NamedTable<Eigen::Vector3d>;

}  // namespace quiltra::skeleton
