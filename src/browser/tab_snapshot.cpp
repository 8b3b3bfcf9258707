// The outline of a tab: frame tree, accessibility trees, DOM facts.
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "browser/browser_tab.hpp"
#include "browser/page_tree.hpp"
#include "core/text.hpp"

namespace pontis::browser {

core::Result<Snapshot> BrowserTab::snapshot(const core::Context& ctx, const Redactor& redact,
                                            const NodeIdSet& secretNodes) {
  auto tree = call(ctx, "Page.getFrameTree");
  if (!tree) return std::unexpected(tree.error());
  const auto cdpFrames =
      flattenFrames(tree->is_object() && tree->contains("frameTree") ? (*tree)["frameTree"] : Json());
  if (cdpFrames.empty()) return core::fail("page has no frame");
  setMainFrame(cdpFrames[0].id);

  // The document is asked for at once: the browser prepares it while the
  // accessibility replies are read and decoded here.
  auto docReply = std::async(std::launch::async, [&] {
    return call(ctx, "DOM.getDocument", {{"depth", -1}, {"pierce", true}});
  });

  std::vector<OutlineFrame> frames;
  std::unordered_set<std::string> listed;
  for (size_t i = 0; i < cdpFrames.size(); ++i) {
    const auto& f = cdpFrames[i];
    listed.insert(f.id);
    OutlineFrame of{f.id, f.name.empty() ? f.url : f.name, {}, 0, false};
    auto ax = call(ctx, "Accessibility.getFullAXTree", {{"frameId", f.id}});
    if (!ax) {
      if (i == 0) return std::unexpected(ax.error());
      if (!isCdpProtocolError(ax.error())) return std::unexpected(ax.error());
      of.unreadable = true;
    } else {
      of.nodes = decodeAxNodes(*ax);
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

  auto doc = docReply.get();
  if (!doc) return std::unexpected(doc.error());
  const DomFacts facts = scanDom(doc->is_object() && doc->contains("root") ? (*doc)["root"] : Json());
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
