// What the outline needs from the page's frame tree and DOM: frames in
// document order, password inputs, and frame elements whose document lives
// in another process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/outline.hpp"
#include "core/json.hpp"

namespace pontis::browser {

struct CdpFrame {
  std::string id;
  std::string name;
  std::string url;
  std::string urlFragment;
  std::string unreachableUrl;
};

// Page.getFrameTree's "frameTree", parents before children, in document order.
std::vector<CdpFrame> flattenFrames(const core::json::Value& frameTree);

// A frame element of the DOM ("IFRAME"/"FRAME" with a "frameId").
struct FrameOwner {
  int64_t backendId = 0;
  std::string frameId;
  std::string name;  // the name attribute, else src
  bool hasDocument = false;
};

struct DomFacts {
  NodeIdSet passwords;
  std::vector<FrameOwner> frameOwners;
};

// Walks DOM.getDocument's "root" (children, shadow roots, frame documents and
// template contents) without recursion.
DomFacts scanDom(const core::json::Value& root);

// Adds the backend ids of password inputs below `root`.
void passwordNodes(const core::json::Value& root, NodeIdSet& out);

}  // namespace pontis::browser
