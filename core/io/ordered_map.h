// core/io/ordered_map.h
//
// A small insertion-ordered map from text to a value. The maps of this system
// hold at most a few dozen entries, so a linear lookup beats hashing and keeps
// the order that JSON forms, CSV headers and the derived series rely on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rvlt {

template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> items;

  V* find(std::string_view key) {
    for (auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
  const V* find(std::string_view key) const {
    for (const auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces the value of an existing key in place, or appends a new entry.
  V& set(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    items.emplace_back(std::move(key), std::move(value));
    return items.back().second;
  }

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  auto begin() { return items.begin(); }
  auto end() { return items.end(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  bool operator==(const OrderedMap&) const = default;
};

}  // namespace rvlt
