#pragma once
// A map from text keys to values that keeps insertion order (the camera order of a group) and
// is a plain value type (copyable, assignable). Lookups are linear: groups hold a few cameras.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::camera {

template <class V>
class KeyedList {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  iterator find(std::string_view key) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& e) { return e.first == key; });
  }
  const_iterator find(std::string_view key) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& e) { return e.first == key; });
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::vector<std::string> keys() const {
    std::vector<std::string> keys;
    for (const auto& entry : entries_) keys.push_back(entry.first);
    return keys;
  }

  // Inserts at the end unless the key is present; answers the entry and whether it is new.
  std::pair<iterator, bool> try_emplace(std::string_view key, V value = V()) {
    if (auto it = find(key); it != end()) return {it, false};
    entries_.emplace_back(std::string(key), std::move(value));
    return {std::prev(entries_.end()), true};
  }
  V& operator[](std::string_view key) { return try_emplace(key).first->second; }
  // KeyError for a missing key.
  const V& at(std::string_view key) const {
    if (auto it = find(key); it != end()) return it->second;
    throw KeyError(fmt::format("'{}'", key));
  }
  V& at(std::string_view key) {
    if (auto it = find(key); it != end()) return it->second;
    throw KeyError(fmt::format("'{}'", key));
  }

  bool operator==(const KeyedList&) const = default;

 private:
  std::vector<value_type> entries_;
};

}  // namespace quiltra::camera
