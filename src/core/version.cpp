#include "core/version.hpp"

#include "core/json.hpp"
#include "version_embed.hpp"

namespace pontis::core {

std::string version_from_json(const std::string& text) {
  auto v = json::parse(text);
  if (v && v->is_object()) {
    auto it = v->find("version");
    if (it != v->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "0.0.0-dev";
}

std::string build_version() {
  static const std::string v = version_from_json(kEmbeddedVersionJson);
  return v;
}

std::string version_text() {
  std::string label = kBuildLabel;
  if (label.empty()) return build_version();
  return build_version() + " (" + label + ")";
}

}  // namespace pontis::core
