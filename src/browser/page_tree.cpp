/*
 * Reads the JSON of DevTools Page.getFrameTree and DOM.getDocument replies. Both walks use an
 * explicit stack of pointers into the reply, so deep trees cannot overflow the call stack, and the
 * reply must outlive the walk. flattenFrames yields frames in preorder. scanDom collects the
 * backend ids of password inputs and the frame elements with a frameId. passwordNodes keeps only
 * the passwords.
 */
#include "browser/page_tree.hpp"

#include "core/text.hpp"

namespace pontis::browser {
namespace {

using core::json::Value;

// A missing key or a non-string value gives "".
std::string str(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A missing key or a non-integer value gives 0, so an input without backendNodeId adds id 0.
int64_t i64(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_number_integer()) ? it->get<int64_t>() : 0;
}

// The value of attribute `name` (ASCII case ignored); nullopt when absent.
std::optional<std::string> attribute(const Value& node, std::string_view name) {
  auto it = node.find("attributes");
  if (it == node.end() || !it->is_array()) return std::nullopt;
  const auto& a = *it;
  // The attributes are a flat array of name, value, name, value; the `i + 1` test skips an odd
  // trailing entry. Only the stored name is lowered, so callers must pass `name` in lower case.
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i].is_string() && a[i + 1].is_string() && core::asciiLower(a[i].get<std::string>()) == name) {
      return a[i + 1].get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<CdpFrame> flattenFrames(const Value& frameTree) {
  std::vector<CdpFrame> out;
  std::vector<const Value*> stack{&frameTree};
  while (!stack.empty()) {
    const Value* t = stack.back();
    stack.pop_back();
    if (!t->is_object()) continue;
    if (auto f = t->find("frame"); f != t->end() && f->is_object()) {
      out.push_back(
          {str(*f, "id"), str(*f, "name"), str(*f, "url"), str(*f, "urlFragment"), str(*f, "unreachableUrl")});
    }
    if (auto c = t->find("childFrames"); c != t->end() && c->is_array()) {
      // Pushed in reverse so the first child is popped first, which keeps document order.
      for (auto it = c->rbegin(); it != c->rend(); ++it) stack.push_back(&*it);
    }
  }
  return out;
}

DomFacts scanDom(const Value& root) {
  DomFacts facts;
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* n = stack.back();
    stack.pop_back();
    if (!n->is_object()) continue;
    const std::string nodeName = core::asciiLower(str(*n, "nodeName"));
    if (nodeName == "input") {
      auto type = attribute(*n, "type");
      // Trimmed and lowered first, so " Password " also counts.
      if (type && core::asciiLower(core::trimSpace(*type)) == "password")
        facts.passwords.insert(i64(*n, "backendNodeId"));
    }
    if ((nodeName == "iframe" || nodeName == "frame") && n->contains("frameId")) {
      FrameOwner o{i64(*n, "backendNodeId"), str(*n, "frameId"), attribute(*n, "name").value_or(""),
                   n->contains("contentDocument")};
      // An absent or empty name attribute falls back to src, and then to "".
      if (o.name.empty()) o.name = attribute(*n, "src").value_or("");
      facts.frameOwners.push_back(std::move(o));
    }
    for (const char* key : {"children", "shadowRoots"}) {
      if (auto it = n->find(key); it != n->end() && it->is_array()) {
        // Children are pushed in order and so popped last first: frameOwners is not in document
        // order.
        for (const auto& c : *it) stack.push_back(&c);
      }
    }
    for (const char* key : {"contentDocument", "templateContent"}) {
      if (auto it = n->find(key); it != n->end()) stack.push_back(&*it);
    }
  }
  return facts;
}

void passwordNodes(const Value& root, NodeIdSet& out) {
  for (int64_t id : scanDom(root).passwords) out.insert(id);
}

}  // namespace pontis::browser
