// The outline builder on recorded (and mutated) accessibility trees: a reply
// of Accessibility.getFullAXTree, optionally with "child" (another frame's
// reply) and "owner" (its frame element's backend id). The reply's text
// decoder must give the same nodes as the decoder over the parsed document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "browser/ax_decode.hpp"
#include "browser/outline.hpp"

#include "core/text.hpp"

using namespace pontis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!parsed.is_object()) return 0;
  const auto* v = &parsed;
  std::vector<browser::OutlineFrame> frames;
  frames.push_back({"F0", "main", browser::decodeAxNodes(*v), 0});
  const auto viaText = browser::decodeAxNodesText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!viaText || viaText->size() != frames[0].nodes.size()) __builtin_trap();
  for (size_t i = 0; i < viaText->size(); ++i) {
    const auto &a = (*viaText)[i], &b = frames[0].nodes[i];
    if (a.nodeId != b.nodeId || a.ignored != b.ignored || a.role != b.role || a.name != b.name || a.value != b.value ||
        a.childIds != b.childIds || a.parentId != b.parentId || a.backendId != b.backendId ||
        a.properties.size() != b.properties.size()) {
      __builtin_trap();
    }
    for (size_t j = 0; j < a.properties.size(); ++j) {
      if (a.properties[j].name != b.properties[j].name || a.properties[j].value != b.properties[j].value) {
        __builtin_trap();
      }
    }
  }
  if (auto c = v->find("child"); c != v->end()) {
    int64_t owner = 0;
    if (auto o = v->find("owner"); o != v->end() && o->is_number_integer()) owner = o->get<int64_t>();
    frames.push_back({"F1", "child", browser::decodeAxNodes(*c), owner});
    frames.push_back({"F2", "remote", {}, owner + 1, true});
  }
  const auto out =
      browser::buildOutline("title", "http://x/", frames, {1, 2, 3}, {"open sesame", "hunter2"}, nullptr, {4, 5});
  if (!out.text.starts_with("Page: title\nURL: http://x/\n")) __builtin_trap();
  if (core::runeCount(out.text) > browser::kOutlineLimit) __builtin_trap();
  if (out.text.find("hunter2") != std::string::npos || out.text.find("open sesame") != std::string::npos) {
    __builtin_trap();
  }
  // Every reference number appears once, in order, as "[n]".
  size_t at = 0;
  for (const auto& [n, ref] : out.refs) {
    at = out.text.find(" [" + std::to_string(n) + "] ", at);
    if (at == std::string::npos || ref.backendNodeId == 0) __builtin_trap();
  }
  return 0;
}
