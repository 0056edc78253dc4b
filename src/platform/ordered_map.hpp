#pragma once
// A small insertion-ordered map from text keys to values. Keys are unique and
// compared byte for byte; iteration yields entries in the order they were
// first inserted. The format maps of the configuration hold a dozen entries,
// so a flat vector searched linearly beats any hashing here.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt {

template <class V>
class OrderedMap {
  public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (const auto& [k, v] : init) insert_or_assign(k, v);
    }

    [[nodiscard]] V* find(std::string_view key) {
        auto it = locate(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const V* find(std::string_view key) const {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const value_type& e) { return e.first == key; });
        return it == entries_.end() ? nullptr : &it->second;
    }
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Replaces the value of an existing key in its place, or appends a new entry.
    void insert_or_assign(std::string key, V value) {
        auto it = locate(key);
        if (it != entries_.end()) {
            it->second = std::move(value);
        } else {
            entries_.emplace_back(std::move(key), std::move(value));
        }
    }

    // Removes the key if present; returns whether it was.
    bool erase(std::string_view key) {
        auto it = locate(key);
        if (it == entries_.end()) return false;
        entries_.erase(it);
        return true;
    }

    void clear() { entries_.clear(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] const value_type& front() const { return entries_.front(); }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

  private:
    iterator locate(std::string_view key) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const value_type& e) { return e.first == key; });
    }

    std::vector<value_type> entries_;
};

}  // namespace zolt
