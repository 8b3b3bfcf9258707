#include "core/version.hpp"

#include "core/json.hpp"
#include "version_embed.hpp"

namespace pontis::core {

std::string versionFromJson(const std::string& text) {
  auto v = json::parse(text);
  if (v && v->is_object()) {
    auto it = v->find("version");
    if (it != v->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "0.0.0-dev";
}

namespace {
// Read through a volatile pointer so that the text stays one piece of data in
// the executable (not folded into code), where a release step or a test can
// find it.
const char* const volatile kEmbeddedVersionText = kEmbeddedVersionJson;
}  // namespace

std::string buildVersion() {
  static const std::string kV = versionFromJson(kEmbeddedVersionText);
  return kV;
}

std::string versionText() {
  std::string label = kBuildLabel;
  if (label.empty()) return buildVersion();
  return buildVersion() + " (" + label + ")";
}

}  // namespace pontis::core
