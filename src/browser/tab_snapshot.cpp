// The outline of a tab: frame tree, accessibility trees, DOM facts.
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "browser/ax_decode.hpp"
#include "browser/browser_tab.hpp"
#include "browser/page_tree.hpp"
#include "core/text.hpp"

namespace pontis::browser {

namespace {

// A superset of what the outline needs: the exact password rule and the frame
// elements are picked from the matches by scanDom. The browser's search also
// matches the query as plain text; such text nodes are passed over there.
constexpr const char* kDomFactsQuery = "input[type*=\"password\" i], iframe, frame";

int64_t intMember(const Json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// The browser's own search walks every document of this process, shadow roots
// included, so only the few matching elements cross the pipe; a copy of the
// whole document costs more than everything but the accessibility tree on a
// large page.
core::Result<DomFacts> BrowserTab::domFacts(const core::Context& ctx) {
  if (auto doc = call(ctx, "DOM.getDocument", {{"depth", 0}}); !doc) return std::unexpected(doc.error());
  auto search = call(ctx, "DOM.performSearch", {{"query", kDomFactsQuery}, {"includeUserAgentShadowDOM", true}});
  if (!search) return std::unexpected(search.error());
  const std::string searchId = search->is_object() && search->contains("searchId") && (*search)["searchId"].is_string()
                                   ? (*search)["searchId"].get<std::string>()
                                   : "";
  const int64_t count = intMember(*search, "resultCount");
  DomFacts facts;
  if (searchId.empty() || count <= 0) return facts;
  auto results = call(ctx, "DOM.getSearchResults", {{"searchId", searchId}, {"fromIndex", 0}, {"toIndex", count}});
  (void)call(ctx, "DOM.discardSearchResults", {{"searchId", searchId}});
  if (!results) return std::unexpected(results.error());
  if (!results->is_object() || !results->contains("nodeIds") || !(*results)["nodeIds"].is_array()) return facts;
  for (const auto& id : (*results)["nodeIds"]) {
    if (!id.is_number_integer()) continue;
    // A match that cannot be described may be a password input: no outline
    // is better than one that could show its value.
    auto described = call(ctx, "DOM.describeNode", {{"nodeId", id}});
    if (!described) return std::unexpected(described.error());
    if (!described->is_object() || !described->contains("node")) continue;
    DomFacts one = scanDom((*described)["node"]);
    facts.passwords.insert(one.passwords.begin(), one.passwords.end());
    for (auto& o : one.frameOwners) facts.frameOwners.push_back(std::move(o));
  }
  return facts;
}

core::Result<Snapshot> BrowserTab::snapshot(const core::Context& ctx, const Redactor& redact,
                                            const NodeIdSet& secretNodes) {
  auto tree = call(ctx, "Page.getFrameTree");
  if (!tree) return std::unexpected(tree.error());
  const auto cdpFrames =
      flattenFrames(tree->is_object() && tree->contains("frameTree") ? (*tree)["frameTree"] : Json());
  if (cdpFrames.empty()) return core::fail("page has no frame");
  setMainFrame(cdpFrames[0].id);

  // Kept on, the browser holds the accessibility tree between snapshots
  // instead of building it afresh for every request.
  if (!accessibilityOn_.exchange(true)) {
    if (auto on = call(ctx, "Accessibility.enable"); !on) {
      accessibilityOn_ = false;
      return std::unexpected(on.error());
    }
  }
  // The DOM facts are asked for beside the trees: on a small page the round
  // trips, not the browser's work, are most of a snapshot's time.
  auto factsReply = std::async(std::launch::async, [&] { return domFacts(ctx); });

  std::vector<OutlineFrame> frames;
  std::unordered_set<std::string> listed;
  for (size_t i = 0; i < cdpFrames.size(); ++i) {
    const auto& f = cdpFrames[i];
    listed.insert(f.id);
    OutlineFrame of{f.id, f.name.empty() ? f.url : f.name, {}, 0, false};
    // The largest reply by far: decoded from its text, never parsed whole.
    auto ax = callRaw(ctx, "Accessibility.getFullAXTree", {{"frameId", f.id}});
    if (!ax) {
      if (i == 0 || !isCdpProtocolError(ax.error())) return std::unexpected(ax.error());
      of.unreadable = true;
    } else if (auto nodes = decodeAxNodesText(*ax); !nodes) {
      if (i == 0) return core::fail("cdp Accessibility.getFullAXTree: " + nodes.error().message());
      of.unreadable = true;
    } else {
      of.nodes = std::move(*nodes);
    }
    if (i > 0) {
      auto owner = call(ctx, "DOM.getFrameOwner", {{"frameId", f.id}});
      if (owner && owner->is_object() && owner->contains("backendNodeId") &&
          (*owner)["backendNodeId"].is_number_integer()) {
        of.ownerBackendId = (*owner)["backendNodeId"].get<int64_t>();
      }
    }
    frames.push_back(std::move(of));
  }

  auto found = factsReply.get();
  if (!found) return std::unexpected(found.error());
  const DomFacts& facts = *found;
  // A frame drawn by another process (a cross-site frame under site
  // isolation) is not in this page's frame tree: it is shown by name only.
  for (const auto& o : facts.frameOwners) {
    if (listed.contains(o.frameId) || o.hasDocument) continue;
    listed.insert(o.frameId);
    frames.push_back(OutlineFrame{o.frameId, o.name, {}, o.backendId, true});
  }

  const auto& main = cdpFrames[0];
  const std::string url = main.unreachableUrl.empty() ? main.url + main.urlFragment : main.unreachableUrl;
  std::string title;
  for (const auto& n : frames[0].nodes) {
    if (core::asciiLower(n.role) == "rootwebarea") {
      title = n.name;
      break;
    }
  }
  Snapshot snap;
  snap.outline = buildOutline(title, url, frames, facts.passwords, {}, redact, secretNodes);
  snap.url = redact ? redact(url) : url;
  snap.title = redact ? redact(title) : title;
  return snap;
}

}  // namespace pontis::browser
