#pragma once
// Text-keyed map that keeps insertion order; assigning to an existing key keeps its place. Linear
// look-up: meant for the few stages, cameras and landmarks of one tracker.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::tracking {

template <class Value>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  iterator find(std::string_view key) {
    return std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
  }
  const_iterator find(std::string_view key) const {
    return std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  Value& operator[](std::string_view key) {
    auto found = find(key);
    if (found != end()) return found->second;
    items_.emplace_back(std::string(key), Value{});
    return items_.back().second;
  }
  // Appends a key known to be absent (no look-up).
  Value& append_new(std::string key, Value value) {
    items_.emplace_back(std::move(key), std::move(value));
    return items_.back().second;
  }
  // Inserts or replaces, keeping the place of an existing key.
  Value& insert_or_assign(std::string_view key, Value value) {
    return (*this)[key] = std::move(value);
  }
  Value& at(std::string_view key) {
    auto found = find(key);
    if (found == end()) throw KeyError("'" + std::string(key) + "'");
    return found->second;
  }
  const Value& at(std::string_view key) const {
    auto found = find(key);
    if (found == end()) throw KeyError("'" + std::string(key) + "'");
    return found->second;
  }
  // Pointer to the value, or null when absent.
  const Value* get(std::string_view key) const {
    auto found = find(key);
    return found == end() ? nullptr : &found->second;
  }
  bool erase(std::string_view key) {
    auto found = find(key);
    if (found == end()) return false;
    items_.erase(found);
    return true;
  }

 private:
  std::vector<value_type> items_;
};

}  // namespace quiltra::tracking
