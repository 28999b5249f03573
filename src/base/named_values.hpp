#pragma once
// Values kept by name in a vector of pairs, each name once.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tidelark {

// Sets `name`'s value, adding it at the end when it is new.
template <class T>
void set_named(std::vector<std::pair<std::string, T>>& values, const std::string& name, T value) {
    const auto at = std::find_if(values.begin(), values.end(), [&](const auto& entry) { return entry.first == name; });
    if (at != values.end()) {
        at->second = std::move(value);
    } else {
        values.emplace_back(name, std::move(value));
    }
}

}  // namespace tidelark
