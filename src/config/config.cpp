/*
 * Builds the host configuration from build-time defaults and applies the YAML overlay from the
 * device state directory only when that file is trusted and present. It maps AI provider and tier
 * text to fixed keys and display labels, and serializes ICE servers to a JSON array.
 */
#include "config/config.hpp"

#include "build_settings.hpp"
#include "config/overlay_decoder.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"

namespace pontis::config {

std::string AiSection::approvalMode() const {
  // Any other value, including empty text or a different case such as "Always", falls back to
  // "risky".
  if (approval == "always" || approval == "all") return approval;
  return "risky";
}

Config defaultConfig() {
  Config c;
  // Only the three endpoints are set here; every other field keeps its in-class default, such as
  // port 53127 and 15 fps.
  c.serverUrl = kDefaultServerUrl;
  c.loginUrl = kDefaultLoginUrl;
  c.updateUrl = kDefaultUpdateUrl;
  return c;
}

std::string configOverlayPath() { return core::pathJoin(state::deviceDir(), "pontis-remote.yaml"); }

void loadConfigOverlay(Config& cfg, const core::Logger& log) { loadConfigOverlayFrom(cfg, configOverlayPath(), log); }

void loadConfigOverlayFrom(Config& cfg, const std::string& path, const core::Logger& log) {
  // An untrusted path is skipped silently, before the existence check and without a log line.
  if (!state::stateFileTrusted(path)) return;
  if (!core::pathExists(path)) return;
  auto text = core::readFile(path);
  if (!text) {
    log.error("config overlay: read failed; keeping defaults", {{"path", path}, {"err", text.error()}});
    return;
  }
  // Decode onto a copy so that a broken file applies nothing at all.
  Config next = cfg;
  if (auto st = decodeOverlay(*text, next); !st) {
    log.error("config overlay: parse failed; keeping defaults", {{"path", path}, {"err", st.error()}});
    return;
  }
  cfg = std::move(next);
  log.info("config overlay applied", {{"path", path}});
}

namespace {

struct Choice {
  const char* key;
  const char* label;
};
constexpr Choice kProviders[] = {
    {"anthropic", "Anthropic (Claude)"}, {"gemini", "Google (Gemini)"}, {"openai", "OpenAI"}};
constexpr Choice kTiers[] = {{"fast", "Fast"}, {"balanced", "Balanced"}, {"expert", "Expert"}};

template <size_t N>
std::string normalize(std::string_view text, const Choice (&table)[N]) {
  // "  Gemini " folds to "gemini" and matches, while "Gemini Pro" gives "".
  std::string folded = core::asciiLower(core::trimSpace(text));
  for (const auto& c : table) {
    if (folded == c.key) return folded;
  }
  return "";
}

template <size_t N>
std::string labelOf(std::string_view key, const Choice (&table)[N]) {
  for (const auto& c : table) {
    // Keys match exactly here, unlike in normalize, so "Fast" finds no label; pass a normalized
    // key.
    if (key == c.key) return c.label;
  }
  return "";
}

}  // namespace

std::string normalizeAiProvider(std::string_view text) { return normalize(text, kProviders); }
std::string normalizeAiTier(std::string_view text) { return normalize(text, kTiers); }
std::string aiProviderLabel(std::string_view key) { return labelOf(key, kProviders); }
std::string aiTierLabel(std::string_view key) { return labelOf(key, kTiers); }

// Objects are joined with commas inside brackets, so an empty list gives "[]".
std::string encodeIceServers(const std::vector<IceServer>& servers) {
  std::string out = "[";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) out += ",";
    core::json::ObjectWriter w;
    w.strings("urls", servers[i].urls)
        .strOpt("username", servers[i].username)
        .strOpt("credential", servers[i].credential);
    out += std::move(w).finish();
  }
  return out + "]";
}

}  // namespace pontis::config
