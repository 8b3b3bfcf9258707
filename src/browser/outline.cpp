/*
 * Turns the accessibility trees of a page and its frames into a numbered text outline.
 * decodeAxNodes turns the protocol's node objects into AxNode values. Builder walks frame 0 from
 * its roots, sorting nodes by role into controls, structure, text, headings and images. It inlines
 * a child frame where its owner element appears and adds each frame not reached as a section
 * afterwards. Control lines carry a placeholder and an OutlineRef; number() swaps placeholders for
 * [1], [2]… in order and stops at kOutlineLimit characters. buildOutline runs the recursive walk
 * on a 64 MiB thread stack.
 */
#include "browser/outline.hpp"

#include <pthread.h>

#include <functional>

#include <charconv>
#include <cstdio>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace pontis::browser {
namespace {

using Value = nlohmann::json;

// Kinds decide what step does with a node: kPlain and kFrame walk through to the children, kSkip
// drops the node with its whole subtree.
enum Kind { kPlain = 0, kControl, kListControl, kStructure, kText, kHeading, kImage, kSkip, kFrame };

struct RoleInfo {
  int kind;
  const char* shown;  // null: the role itself
};

const std::unordered_map<std::string, RoleInfo>& roleTable() {
  static const std::unordered_map<std::string, RoleInfo> kTable = {
      {"button", {kControl, nullptr}},
      {"link", {kControl, nullptr}},
      {"textbox", {kControl, nullptr}},
      {"searchbox", {kControl, nullptr}},
      {"checkbox", {kControl, nullptr}},
      {"radio", {kControl, nullptr}},
      {"switch", {kControl, nullptr}},
      {"slider", {kControl, nullptr}},
      {"spinbutton", {kControl, nullptr}},
      {"menuitem", {kControl, nullptr}},
      {"menuitemcheckbox", {kControl, nullptr}},
      {"menuitemradio", {kControl, nullptr}},
      {"tab", {kControl, nullptr}},
      {"option", {kControl, nullptr}},
      {"togglebutton", {kControl, "button"}},
      {"colorwell", {kControl, "textbox"}},
      {"date", {kControl, "textbox"}},
      {"datetime", {kControl, "textbox"}},
      {"inputtime", {kControl, "textbox"}},
      {"popupbutton", {kListControl, "combobox"}},
      {"textfieldwithcombobox", {kListControl, "combobox"}},
      {"comboboxselect", {kListControl, "combobox"}},
      {"comboboxmenubutton", {kListControl, "combobox"}},
      {"combobox", {kListControl, nullptr}},
      {"listbox", {kListControl, nullptr}},
      {"dialog", {kStructure, nullptr}},
      {"alertdialog", {kStructure, nullptr}},
      {"alert", {kStructure, nullptr}},
      {"status", {kStructure, nullptr}},
      {"form", {kStructure, nullptr}},
      {"table", {kStructure, nullptr}},
      {"grid", {kStructure, "table"}},
      {"row", {kStructure, nullptr}},
      {"list", {kStructure, nullptr}},
      {"navigation", {kStructure, nullptr}},
      {"tablist", {kStructure, nullptr}},
      {"menu", {kStructure, nullptr}},
      {"menubar", {kStructure, nullptr}},
      {"toolbar", {kStructure, nullptr}},
      {"radiogroup", {kStructure, nullptr}},
      {"group", {kStructure, nullptr}},
      {"region", {kStructure, nullptr}},
      {"tree", {kStructure, nullptr}},
      {"treeitem", {kStructure, nullptr}},
      {"statictext", {kText, "text"}},
      {"heading", {kHeading, nullptr}},
      {"image", {kImage, nullptr}},
      {"img", {kImage, "image"}},
      {"inlinetextbox", {kSkip, nullptr}},
      {"linebreak", {kSkip, nullptr}},
      {"listmarker", {kSkip, nullptr}},
      {"iframe", {kFrame, nullptr}},
      {"iframepresentational", {kFrame, nullptr}},
  };
  return kTable;
}

// Unnamed structure of these roles still gets its own line, removed again if nothing lands beneath
// it; other unnamed structure is passed through to its children.
bool keptStructure(const std::string& role) {
  static const std::unordered_set<std::string> kEpt = {
      "dialog", "alertdialog", "alert", "table", "row", "list", "navigation", "tablist", "menu", "menubar", "toolbar"};
  return kEpt.contains(role);
}

bool blank(std::string_view s) { return core::trimSpace(s).empty(); }

// Put in front of each numbered control's line and replaced by "[n]" in number(), where n counts
// only the controls that fit within the limit.
constexpr std::string_view kPlaceholder{"\0ref\0", 5};

// One outline line before numbering; label holds the cleaned name, used to merge a control with
// adjacent text repeating that name.
struct Line {
  std::string text;
  std::optional<OutlineRef> ref;
  std::string label;
  bool isText = false;
  bool isControl = false;
  int depth = 0;
};

class Builder {
 public:
  Builder(const std::vector<OutlineFrame>& frames, const NodeIdSet& passwords, const NodeIdSet& secrets,
          Redactor redact)
      : frames_(frames), passwords_(passwords), secrets_(secrets), redact_(std::move(redact)) {
    // byId points into the frames, which must outlive the Builder; owners_ maps the element
    // hosting frame i (i > 0) to i so the walk can inline that frame where the element appears.
    state_.resize(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      auto& byId = state_[i].byId;
      byId.reserve(frames[i].nodes.size());
      for (const auto& n : frames[i].nodes) byId.emplace(n.nodeId, &n);
      if (i > 0 && frames[i].ownerBackendId != 0) owners_.emplace(frames[i].ownerBackendId, i);
    }
  }

  Outline run(const std::string& title, const std::string& url) {
    if (!frames_.empty()) frame(0, 1);
    // Frames already inlined under their owner element are skipped by frameSection; the rest
    // follow as top-level sections.
    for (size_t i = 1; i < frames_.size(); ++i) frameSection(i, 1);
    return number(title, url);
  }

 private:
  struct FrameState {
    std::unordered_map<std::string_view, const AxNode*> byId;
    bool walked = false;
    std::unordered_set<std::string_view> walkedNodes;
  };

  std::string clean(std::string_view t) const { return outlineCleanText(redact_, t, kOutlineTextLimit); }
  std::string quote(std::string_view t) const { return outlineQuote(redact_, t); }

  // Two spaces per level: depth 3 indents by six spaces.
  void add(int depth, std::string text, Line extra = {}) {
    extra.depth = depth;
    extra.text = std::string(static_cast<size_t>(depth) * 2, ' ') + std::move(text);
    lines_.push_back(std::move(extra));
  }

  void addText(int depth, std::string_view text) {
    const std::string label = clean(text);
    if (!lines_.empty()) {
      const Line& prev = lines_.back();
      // Text repeating the name of the control just above at the same depth is dropped, e.g. text
      // "Save" after button "Save".
      if (prev.isControl && prev.depth == depth && prev.label == label) return;
    }
    add(depth, "text " + quote(text), Line{.label = label, .isText = true});
  }

  void addControl(int depth, std::string text, OutlineRef ref) {
    if (!lines_.empty() && !ref.name.empty()) {
      const Line& prev = lines_.back();
      // The reverse order: text just added with the control's name is removed, so the control line
      // stands alone.
      if (prev.isText && prev.depth == depth && prev.label == ref.name) lines_.pop_back();
    }
    std::string label = ref.name;
    add(depth, std::move(text), Line{.ref = std::move(ref), .label = std::move(label), .isControl = true});
  }

  void frame(size_t fi, int depth) {
    auto& st = state_[fi];
    st.walked = true;
    for (const auto& n : frames_[fi].nodes) {
      // Roots are the nodes with no parent or with a parent outside this frame; each starts with
      // no context.
      if (n.parentId.empty() || !st.byId.contains(n.parentId)) walk(fi, n, depth, "", false, false);
    }
  }

  void frameSection(size_t fi, int depth) {
    auto& st = state_[fi];
    if (st.walked) return;
    // A frame whose content cannot be read still gets a line, so its presence shows.
    if (frames_[fi].unreadable) {
      st.walked = true;
      add(depth, "frame " + quote(frames_[fi].name) + " (content not readable)");
      return;
    }
    const size_t at = lines_.size();
    add(depth, "frame " + quote(frames_[fi].name));
    frame(fi, depth + 1);
    // A frame that added nothing under its own line is dropped entirely.
    if (lines_.size() == at + 1) lines_.pop_back();
  }

  void children(size_t fi, const AxNode& n, int depth, std::string_view context, bool insideControl,
                bool insideListPopup) {
    const auto& byId = state_[fi].byId;
    for (const auto& id : n.childIds) {
      auto it = byId.find(id);
      // Child ids not found in this frame are skipped.
      if (it != byId.end()) walk(fi, *it->second, depth, context, insideControl, insideListPopup);
    }
  }

  void walk(size_t fi, const AxNode& n, int depth, std::string_view context, bool insideControl, bool insideListPopup) {
    auto& st = state_[fi];
    // A node reached twice in a frame, or nesting past kOutlineMaxNesting, is cut off and the
    // outline marked truncated.
    if (st.walkedNodes.contains(n.nodeId) || inProgress_ >= kOutlineMaxNesting) {
      truncated_ = true;
      return;
    }
    st.walkedNodes.insert(n.nodeId);
    ++inProgress_;
    step(fi, n, depth, context, insideControl, insideListPopup);
    --inProgress_;
  }

  void step(size_t fi, const AxNode& n, int depth, std::string_view context, bool insideControl, bool insideListPopup) {
    const std::string role = core::asciiLower(n.role);
    int kind = outlineKind(role);
    // Ignored nodes are walked through to their children, except ignored inline text boxes, which
    // are skipped.
    if (n.ignored) kind = role == "inlinetextbox" ? kSkip : kPlain;
    if (role == "menulistpopup") insideListPopup = true;
    if (n.backendId != 0 && !insideControl) {
      // Reaching a frame's owner element outside a control inlines that frame here, once, in place
      // of the element's own subtree.
      if (auto it = owners_.find(n.backendId); it != owners_.end() && !state_[it->second].walked) {
        frameSection(it->second, depth);
        return;
      }
    }
    // An unlisted role that is focusable, such as a focusable generic element, is treated as a
    // control; the page root is left out.
    if (kind == kPlain && !n.ignored && !role.empty() && role != "rootwebarea" && axProp(n, "focusable") == "true") {
      kind = kControl;
    }
    // Under a list control only options keep their kind, so the control's inner parts do not
    // become controls of their own.
    if (insideControl && kind != kPlain && kind != kSkip && role != "option") kind = kPlain;
    switch (kind) {
      case kPlain:
      case kFrame: children(fi, n, depth, context, insideControl, insideListPopup); return;
      case kControl:
      case kListControl: control(fi, n, role, kind, depth, insideListPopup); return;
      case kStructure: structure(fi, n, role, depth, context, insideListPopup); return;
      case kText: {
        const std::string_view t = core::trimSpace(n.name);
        // Text is left out when blank or already contained in the surrounding name, so text "Sign
        // in" under heading "Sign in" is not repeated.
        if (!t.empty() && context.find(t) == std::string_view::npos) addText(depth, n.name);
        return;
      }
      case kHeading:
        if (!blank(n.name)) {
          add(depth, "heading " + quote(n.name));
          // The heading's children sit one level deeper with its name as context, and
          // insideControl resets to false.
          children(fi, n, depth + 1, n.name, false, insideListPopup);
        } else {
          children(fi, n, depth, context, false, insideListPopup);
        }
        return;
      case kImage:
        if (!blank(n.name)) add(depth, "image " + quote(n.name));
        return;
      default: return;
    }
  }

  void control(size_t fi, const AxNode& n, const std::string& role, int kind, int depth, bool insideListPopup) {
    // Password and secret inputs keep their name but never show their value; flags mark them
    // instead.
    const bool password = n.backendId != 0 && passwords_.contains(n.backendId);
    const bool secret = n.backendId != 0 && secrets_.contains(n.backendId);
    const std::string shown = outlineShownRole(role);
    std::string text = shown + " " + quote(n.name);
    if (!n.value.empty() && !password && !secret) text += " value=" + quote(n.value);
    for (const auto& f : outlineFlags(n, role, password, secret)) text += " (" + f + ")";
    // Nodes without a DOM id cannot be acted on, and popup options are chosen through their list
    // control, so neither gets a number.
    if (n.backendId == 0 || (role == "option" && insideListPopup)) {
      add(depth, std::move(text));
    } else {
      addControl(depth, std::string(kPlaceholder) + " " + text,
                 OutlineRef{n.backendId, shown, clean(n.name), frames_[fi].id});
    }
    // A list control's options follow it one level deeper with insideControl set, so only options
    // keep a kind of their own.
    if (kind == kListControl) children(fi, n, depth + 1, n.name, true, insideListPopup);
  }

  void structure(size_t fi, const AxNode& n, const std::string& role, int depth, std::string_view context,
                 bool insideListPopup) {
    const bool unnamed = blank(n.name);
    if (unnamed && !keptStructure(role)) {
      children(fi, n, depth, context, false, insideListPopup);
      return;
    }
    const size_t at = lines_.size();
    add(depth, unnamed ? outlineShownRole(role) : outlineShownRole(role) + " " + quote(n.name));
    children(fi, n, depth + 1, n.name, false, insideListPopup);
    // Unnamed kept structure that gathered no lines is removed again.
    if (unnamed && lines_.size() == at + 1) lines_.pop_back();
  }

  Outline number(const std::string& title, const std::string& url) {
    Outline out;
    out.text = "Page: " + clean(title) + "\nURL: " + clean(url) + "\n";
    // The limit counts characters, header included, and each line adds one for its newline.
    size_t count = core::runeCount(out.text);
    int n = 1;
    for (auto& line : lines_) {
      std::string text = std::move(line.text);
      if (line.ref) {
        if (const size_t at = text.find(kPlaceholder); at != std::string::npos) {
          text.replace(at, kPlaceholder.size(), "[" + std::to_string(n) + "]");
        }
      }
      const size_t len = core::runeCount(text) + 1;
      // Stops at the first line that would pass kOutlineLimit, so every number handed out appears
      // in the text; e.g. with 10 characters left, a 12-character line ends the outline.
      if (count + len > kOutlineLimit) {
        out.truncated = true;
        break;
      }
      count += len;
      // n advances only for kept lines, so the numbers in the text match out.refs.
      if (line.ref) out.refs.emplace(n++, std::move(*line.ref));
      out.text += text;
      out.text += '\n';
    }
    out.truncated = out.truncated || truncated_;
    return out;
  }

  const std::vector<OutlineFrame>& frames_;
  const NodeIdSet& passwords_;
  const NodeIdSet& secrets_;
  Redactor redact_;
  std::vector<FrameState> state_;
  std::unordered_map<int64_t, size_t> owners_;
  std::vector<Line> lines_;
  int inProgress_ = 0;
  bool truncated_ = false;
};

// Fixed notation without an exponent; if that does not fit in the buffer, %g is used.
std::string numberText(double d) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
  }
  return std::string(buf, p);
}

std::string valueText(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer())
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return numberText(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  // Arrays and objects are written as compact JSON, with invalid UTF-8 replaced.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string axValueText(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return "";
  return axString(&*it);
}

}  // namespace

std::string axScalarText(const Value& v) { return valueText(v); }

// The text of an accessibility value object's "value" member; empty for a null value, a missing
// member or a non-object.
std::string axString(const Value* axValue) {
  if (!axValue || !axValue->is_object()) return "";
  auto it = axValue->find("value");
  if (it == axValue->end()) return "";
  return valueText(*it);
}

std::string axProp(const AxNode& node, std::string_view name) {
  for (const auto& p : node.properties) {
    if (p.name == name) return p.value;
  }
  return "";
}

// Malformed nodes are skipped, missing members stay at their defaults, and the reply's order is
// kept.
std::vector<AxNode> decodeAxNodes(const Value& result) {
  std::vector<AxNode> out;
  if (!result.is_object()) return out;
  auto nodes = result.find("nodes");
  if (nodes == result.end() || !nodes->is_array()) return out;
  out.reserve(nodes->size());
  for (const auto& v : *nodes) {
    if (!v.is_object()) continue;
    AxNode n;
    if (auto it = v.find("nodeId"); it != v.end() && it->is_string()) n.nodeId = it->get<std::string>();
    if (auto it = v.find("ignored"); it != v.end() && it->is_boolean()) n.ignored = it->get<bool>();
    n.role = axValueText(v, "role");
    n.name = axValueText(v, "name");
    n.value = axValueText(v, "value");
    if (auto it = v.find("properties"); it != v.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object()) continue;
        auto pn = p.find("name");
        if (pn == p.end() || !pn->is_string()) continue;
        n.properties.push_back({pn->get<std::string>(), axValueText(p, "value")});
      }
    }
    if (auto it = v.find("childIds"); it != v.end() && it->is_array()) {
      for (const auto& c : *it) {
        if (c.is_string()) n.childIds.push_back(c.get<std::string>());
      }
    }
    if (auto it = v.find("parentId"); it != v.end() && it->is_string()) n.parentId = it->get<std::string>();
    if (auto it = v.find("backendDOMNodeId"); it != v.end() && it->is_number_integer()) {
      n.backendId = it->get<int64_t>();
    }
    out.push_back(std::move(n));
  }
  return out;
}

int outlineKind(const std::string& lowerRole) {
  const auto& t = roleTable();
  auto it = t.find(lowerRole);
  return it == t.end() ? kPlain : it->second.kind;
}

std::string outlineShownRole(const std::string& role) {
  const std::string lower = core::asciiLower(role);
  const auto& t = roleTable();
  if (auto it = t.find(lower); it != t.end() && it->second.shown) return it->second.shown;
  // generic and none are shown as "element"; other unlisted roles appear as themselves in lower
  // case.
  if (lower == "generic" || lower == "none") return "element";
  return lower;
}

std::vector<std::string> outlineFlags(const AxNode& node, const std::string& role, bool password, bool secret) {
  std::vector<std::string> flags;
  if (password) flags.emplace_back("password");
  if (secret) flags.emplace_back("secret");
  if ((role == "tab" || role == "option") && axProp(node, "selected") == "true") flags.emplace_back("selected");
  if (role == "switch" || role == "radio" || role == "menuitemradio" || role == "checkbox" ||
      role == "menuitemcheckbox") {
    const std::string c = axProp(node, "checked");
    // Checkable roles always get one of checked, mixed or unchecked, an absent property giving
    // unchecked.
    flags.emplace_back(c == "true" ? "checked" : c == "mixed" ? "mixed" : "unchecked");
  }
  const std::string expanded = axProp(node, "expanded");
  if (expanded == "true") {
    flags.emplace_back("expanded");
  } else if (expanded == "false" && outlineKind(role) != kListControl) {
    flags.emplace_back("collapsed");
  }
  if (axProp(node, "disabled") == "true") flags.emplace_back("disabled");
  if (axProp(node, "focused") == "true") flags.emplace_back("focused");
  return flags;
}

namespace {

// Runs fn on a thread with a 64 MiB stack and waits for it.
void runOnLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t(64) << 20);
  pthread_t th;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&th, &attr, entry, const_cast<std::function<void()>*>(&fn)) != 0) {
    fn();  // no thread to be had: the caller's stack it is
  } else {
    // Joining before returning keeps fn and everything it captures alive while the thread uses
    // them.
    pthread_join(th, nullptr);
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

Outline buildOutline(const std::string& title, const std::string& url, const std::vector<OutlineFrame>& frames,
                     const NodeIdSet& passwordNodes, const std::vector<std::string>& secrets, Redactor redact,
                     const NodeIdSet& secretNodes) {
  // Without a redactor, one built from the secret strings is used.
  if (!redact) redact = outlineRedactor(secrets);
  Builder b(frames, passwordNodes, secretNodes, std::move(redact));
  // The walk recurses once per nesting level (up to kOutlineMaxNesting), so it
  // runs on a stack of its own that is sized for that, whatever thread calls it.
  Outline out;
  // The lambda writes out by reference; the join inside runOnLargeStack makes the result visible
  // here before it is returned.
  runOnLargeStack([&] { out = b.run(title, url); });
  return out;
}

}  // namespace pontis::browser
