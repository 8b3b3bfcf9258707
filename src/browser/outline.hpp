// The page outline: one line per meaningful element of the accessibility
// trees of every frame, indented by nesting, with numbered references on the
// elements an action may address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include "browser/outline_text.hpp"

namespace pontis::browser {

inline constexpr size_t kOutlineLimit = 30000;
inline constexpr int kOutlineMaxNesting = 1000;

struct AxProperty {
  std::string name;
  std::string value;  // as text (axString)
};

struct AxNode {
  std::string nodeId;
  bool ignored = false;
  std::string role;
  std::string name;
  std::string value;
  std::vector<AxProperty> properties;
  std::vector<std::string> childIds;
  std::string parentId;
  int64_t backendId = 0;
};

struct OutlineFrame {
  std::string id;
  std::string name;  // the frame's name, or its URL when it has none
  std::vector<AxNode> nodes;
  int64_t ownerBackendId = 0;
  // A frame drawn by another process whose tree this page's session cannot read.
  bool unreadable = false;
};

struct OutlineRef {
  int64_t backendNodeId = 0;
  std::string role;
  std::string name;
  std::string frameId;
  bool operator==(const OutlineRef&) const = default;
};

struct Outline {
  std::string text;
  std::map<int, OutlineRef> refs;
  bool truncated = false;
};

using NodeIdSet = std::unordered_set<int64_t>;

// An axValue's "value" as text: "" when absent, true/false, the shortest
// decimal form of a number, a string as is, anything else as JSON.
std::string axString(const nlohmann::json* value);
// The same text for the "value" member itself.
std::string axScalarText(const nlohmann::json& v);
std::string axProp(const AxNode& node, std::string_view name);

// The nodes of an Accessibility.getFullAXTree reply; malformed entries are skipped.
std::vector<AxNode> decodeAxNodes(const nlohmann::json& result);

// 0 plain, 1 control, 2 list control, 3 structure, 4 text, 5 heading, 6 image, 7 skip, 8 frame.
int outlineKind(const std::string& lowerRole);
std::string outlineShownRole(const std::string& role);
std::vector<std::string> outlineFlags(const AxNode& node, const std::string& lowerRole, bool password, bool secret);

// `redact` may be empty: one is then made from `secrets`.
Outline buildOutline(const std::string& title, const std::string& url, const std::vector<OutlineFrame>& frames,
                     const NodeIdSet& passwordNodes, const std::vector<std::string>& secrets, Redactor redact,
                     const NodeIdSet& secretNodes);

}  // namespace pontis::browser
