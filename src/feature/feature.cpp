#include "feature/feature.hpp"

namespace pontis::feature {

void Capabilities::set(std::string name, std::string rawJson) {
  for (auto& [n, v] : members_) {
    if (n == name) {
      v = std::move(rawJson);
      return;
    }
  }
  members_.emplace_back(std::move(name), std::move(rawJson));
}

std::optional<std::string> Capabilities::get(std::string_view name) const {
  for (const auto& [n, v] : members_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace pontis::feature
