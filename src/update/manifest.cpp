/*
 * Decodes a JSON release manifest into top-level components plus per-channel component maps, then
 * picks one component's release from it. Each reader accepts an absent or null member and rejects
 * a wrong type with a "manifest: decode response" error, so a manifest is either fully typed or
 * refused. releaseFromManifest looks up the requested component and the "tray" component the same
 * way, channel first. manifestImpliedPrefix derives a download prefix from the manifest's own URL.
 */
#include "update/manifest.hpp"

#include <climits>
#include <map>
#include <optional>

#include "core/json.hpp"
#include "core/text.hpp"
#include "net/url.hpp"

namespace pontis::update {
namespace {

using Json = core::json::Value;

struct Component {
  std::string version;
  std::string url;
  std::string sha256;
  int64_t sizeBytes = 0;
};

core::Error decodeError(const std::string& what) {
  return core::Error::wrap("manifest: decode response", core::Error(what));
}

// A member of a known type, or null/absent (left at its zero value).
core::Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::ok();
  if (!it->is_string()) return core::fail(decodeError(std::string("member \"") + key + "\" is not a string"));
  out = it->get<std::string>();
  return core::ok();
}

// Accepts only integer JSON numbers that fit in int64. An unsigned value above INT64_MAX, a float
// such as 1.5, or a string all fail.
core::Status readInt64(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::ok();
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = it->get<int64_t>();
    return core::ok();
  }
  return core::fail(decodeError(std::string("member \"") + key + "\" is not a 64-bit integer"));
}

core::Result<Component> readComponent(const Json& v) {
  Component c;
  // A null component decodes as an empty one, which releaseFromManifest then refuses as missing a
  // version or url.
  if (v.is_null()) return c;
  if (!v.is_object()) return core::fail(decodeError("a component is not an object"));
  if (auto st = readString(v, "version", c.version); !st) return std::unexpected(st.error());
  if (auto st = readString(v, "url", c.url); !st) return std::unexpected(st.error());
  if (auto st = readString(v, "sha256", c.sha256); !st) return std::unexpected(st.error());
  if (auto st = readInt64(v, "size_bytes", c.sizeBytes); !st) return std::unexpected(st.error());
  return c;
}

using ComponentMap = std::map<std::string, Component, std::less<>>;

core::Result<ComponentMap> readComponents(const Json& v) {
  ComponentMap out;
  if (v.is_null()) return out;
  if (!v.is_object()) return core::fail(decodeError("\"components\" is not an object"));
  for (const auto& [name, entry] : v.items()) {
    auto c = readComponent(entry);
    if (!c) return std::unexpected(c.error());
    out[name] = std::move(*c);
  }
  return out;
}

struct Manifest {
  std::string releaseNotes;
  ComponentMap components;
  std::map<std::string, ComponentMap, std::less<>> channels;

  // A channel entry wins only for the components that channel lists. A channel that lists only
  // "app" still takes "tray" from "components", and an unknown channel falls back to "components"
  // entirely.
  std::optional<Component> lookup(std::string_view channel, std::string_view component) const {
    if (auto ch = channels.find(channel); ch != channels.end()) {
      if (auto c = ch->second.find(component); c != ch->second.end()) return c->second;
    }
    if (auto c = components.find(component); c != components.end()) return c->second;
    return std::nullopt;
  }
};

core::Result<Manifest> decodeManifest(std::string_view bytes) {
  auto v = core::json::parse(bytes);
  if (!v) return core::fail(core::Error::wrap("manifest: decode response", v.error()));
  if (!v->is_object()) return core::fail(decodeError("not a JSON object"));
  Manifest m;
  int64_t formatVersion = 0;
  // Only the type of manifest_version is checked; its value is not used.
  if (auto st = readInt64(*v, "manifest_version", formatVersion); !st) return std::unexpected(st.error());
  if (auto st = readString(*v, "release_notes", m.releaseNotes); !st) return std::unexpected(st.error());
  // A null "components" is handled inside readComponents, which returns an empty map; a null
  // "channels" is skipped here.
  if (auto it = v->find("components"); it != v->end()) {
    auto comps = readComponents(*it);
    if (!comps) return std::unexpected(comps.error());
    m.components = std::move(*comps);
  }
  if (auto it = v->find("channels"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return core::fail(decodeError("\"channels\" is not an object"));
    for (const auto& [name, entry] : it->items()) {
      auto comps = readComponents(entry);
      if (!comps) return std::unexpected(comps.error());
      m.channels[name] = std::move(*comps);
    }
  }
  return m;
}

}  // namespace

core::Result<ReleaseInfo> releaseFromManifest(std::string_view bytes, std::string_view channel,
                                              std::string_view component) {
  auto m = decodeManifest(bytes);
  if (!m) return std::unexpected(m.error());
  auto entry = m->lookup(channel, component);
  if (!entry) return core::fail("manifest: missing " + core::goQuote(component) + " component");
  // An entry that exists but lacks either field is refused rather than returning a release that
  // cannot be downloaded.
  if (entry->version.empty() || entry->url.empty()) {
    return core::fail("manifest: " + core::goQuote(component) + " component missing version or url");
  }
  ReleaseInfo info;
  info.version = entry->version;
  info.url = entry->url;
  info.sha256 = entry->sha256;
  info.sizeBytes = entry->sizeBytes;
  info.changelog = m->releaseNotes;
  // Tray fields are copied only when the tray entry has a url; its version is never checked.
  if (auto tray = m->lookup(channel, "tray"); tray && !tray->url.empty()) {
    info.trayUrl = tray->url;
    info.traySha256 = tray->sha256;
    info.traySizeBytes = tray->sizeBytes;
  }
  return info;
}

std::string manifestImpliedPrefix(std::string_view manifestUrl) {
  auto u = net::parseUrl(core::trimSpace(manifestUrl));
  if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http")) return {};
  std::string prefix = u->scheme + "://" + u->host + "/";
  std::string_view path = u->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash != std::string_view::npos && slash > 0) prefix += std::string(path.substr(0, slash)) + "/";
  return prefix;
}

}  // namespace pontis::update
