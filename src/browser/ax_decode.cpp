// A SAX reader over the reply's text. Each open object or array pushes a
// frame that says what it is (the result, the node list, a node, one of its
// values, its properties, its child ids) or that it is skipped; a member seen
// twice replaces the first, as the parsed document would. An axValue's
// "value" that is an object or array is built as a document after all, for
// its JSON text.
#include "browser/ax_decode.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace pontis::browser {
namespace {

using Value = nlohmann::json;

// kTop is the text itself and kResult the reply's top object. kSkip marks a container whose
// contents are ignored; every container inside it is skipped too, since open maps kSkip to kSkip.
// kCapture marks a container being copied into captured_.
enum class Kind { kTop, kResult, kNodes, kNode, kAxValue, kProps, kProp, kPropValue, kChildIds, kSkip, kCapture };

struct Frame {
  Kind kind;
  std::string key;  // the member being read, in an object
};

// Every handler returns true except parse_error, so sax_parse stops only on malformed text;
// unknown members are read and dropped.
class AxReader : public nlohmann::json_sax<Value> {
 public:
  // Returns nodes only if the result's last "nodes" member opened as an array. A result with no
  // "nodes", or with "nodes": 5, yields an empty list. It moves out_, so it is meant to be called
  // once, after parsing.
  std::vector<AxNode> take() { return nodesValid_ ? std::move(out_) : std::vector<AxNode>{}; }

  bool null() override { return scalar(Value()); }
  bool boolean(bool v) override { return scalar(Value(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Value(v)); }
  bool string(string_t& v) override { return scalar(Value(std::move(v))); }
  // JSON text never produces binary values; ignored.
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Clearing a field when its key appears makes a repeated member replace the earlier one instead
  // of adding to it. For example, two "childIds" arrays in a node leave only the second one's ids.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.key = k;
    switch (f.kind) {
      case Kind::kResult:
        if (k == "nodes") {
          out_.clear();
          nodesValid_ = false;
        }
        break;
      case Kind::kNode: resetNodeMember(k); break;
      case Kind::kAxValue:
      case Kind::kPropValue:
        if (k == "value") valueText_.clear();
        break;
      case Kind::kProp:
        if (k == "name") propHasName_ = false;
        if (k == "value") propValue_.clear();
        break;
      default: break;
    }
    // Remembers the member name so captureSlot puts the next value under it.
    if (f.kind == Kind::kCapture) captureKey_ = k;
    return true;
  }

  // Returning false makes sax_parse return false, which decodeAxNodesText reports as "invalid
  // JSON".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  void resetNodeMember(const std::string& k) {
    if (k == "nodeId") node_.nodeId.clear();
    if (k == "ignored") node_.ignored = false;
    if (k == "role") node_.role.clear();
    if (k == "name") node_.name.clear();
    if (k == "value") node_.value.clear();
    if (k == "properties") node_.properties.clear();
    if (k == "childIds") node_.childIds.clear();
    if (k == "parentId") node_.parentId.clear();
    if (k == "backendDOMNodeId") node_.backendId = 0;
  }

  // Where a captured document's next value goes.
  Value* captureSlot() {
    // In an object the slot is the member named by the last key; in an array a null element is
    // appended and that element is the slot.
    Value* parent = capture_.back();
    if (parent->is_object()) return &(*parent)[captureKey_];
    parent->push_back(Value());
    return &parent->back();
  }

  // Only values of the expected type are kept. "nodeId": 7 is dropped, leaving nodeId empty.
  bool scalar(Value v) {
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kNode:
        if (f.key == "nodeId" && v.is_string()) node_.nodeId = v.get<std::string>();
        if (f.key == "ignored" && v.is_boolean()) node_.ignored = v.get<bool>();
        if (f.key == "parentId" && v.is_string()) node_.parentId = v.get<std::string>();
        if (f.key == "backendDOMNodeId" && v.is_number_integer()) node_.backendId = v.get<int64_t>();
        break;
      case Kind::kAxValue:
      case Kind::kPropValue:
        if (f.key == "value") valueText_ = axScalarText(v);
        break;
      case Kind::kProp:
        if (f.key == "name" && v.is_string()) {
          propName_ = v.get<std::string>();
          propHasName_ = true;
        }
        break;
      case Kind::kChildIds:
        if (v.is_string()) node_.childIds.push_back(v.get<std::string>());
        break;
      // Inside a capture every scalar is copied as it is, whatever its type.
      case Kind::kCapture: *captureSlot() = std::move(v); break;
      default: break;
    }
    return true;
  }

  // Picks the new frame's kind from the enclosing frame and its current key. Anything not
  // recognised becomes kSkip, so a whole subtree, such as a node's name sources, is passed over
  // without storing anything.
  bool open(bool object) {
    const Frame& f = stack_.back();
    Kind next = Kind::kSkip;
    switch (f.kind) {
      case Kind::kTop:
        if (object) next = Kind::kResult;
        break;
      case Kind::kResult:
        if (!object && f.key == "nodes") {
          next = Kind::kNodes;
          nodesValid_ = true;
        }
        break;
      case Kind::kNodes:
        if (object) {
          next = Kind::kNode;
          // Each node starts empty, so no field carries over from the previous node.
          node_ = AxNode{};
        }
        break;
      case Kind::kNode:
        // axField_ records which of the three this is, so close knows where to store the text.
        if (object && (f.key == "role" || f.key == "name" || f.key == "value")) {
          next = Kind::kAxValue;
          axField_ = f.key;
          valueText_.clear();
        } else if (!object && f.key == "properties") {
          next = Kind::kProps;
        } else if (!object && f.key == "childIds") {
          next = Kind::kChildIds;
        }
        break;
      case Kind::kProps:
        if (object) {
          next = Kind::kProp;
          propHasName_ = false;
          propName_.clear();
          propValue_.clear();
        }
        break;
      case Kind::kProp:
        if (object && f.key == "value") {
          next = Kind::kPropValue;
          valueText_.clear();
        }
        break;
      case Kind::kAxValue:
      case Kind::kPropValue:
        // An object or array as the value starts a capture rooted at captured_. capture_ is the
        // stack of containers still being filled.
        if (f.key == "value") {
          next = Kind::kCapture;
          captured_ = object ? Value::object() : Value::array();
          capture_ = {&captured_};
        }
        break;
      // A nested container is created in its slot, and its address is pushed so the values that
      // follow go inside it.
      case Kind::kCapture: {
        Value* slot = captureSlot();
        *slot = object ? Value::object() : Value::array();
        capture_.push_back(slot);
        next = Kind::kCapture;
        break;
      }
      default: break;
    }
    stack_.push_back({next, ""});
    return true;
  }

  // Acts on the frame just popped. A finished node is appended to out_. A property is kept only if
  // its "name" was a string, so {"value": {...}} alone is dropped.
  bool close() {
    const Kind kind = stack_.back().kind;
    stack_.pop_back();
    switch (kind) {
      case Kind::kNode: out_.push_back(std::move(node_)); break;
      case Kind::kAxValue:
        if (axField_ == "role") node_.role = valueText_;
        if (axField_ == "name") node_.name = valueText_;
        if (axField_ == "value") node_.value = valueText_;
        break;
      case Kind::kPropValue: propValue_ = valueText_; break;
      case Kind::kProp:
        if (propHasName_) node_.properties.push_back({propName_, propValue_});
        break;
      case Kind::kCapture:
        capture_.pop_back();
        // Only when the outermost captured container closes is the whole value turned into text.
        if (capture_.empty()) valueText_ = axScalarText(captured_);
        break;
      default: break;
    }
    return true;
  }

  // Starts with kTop so stack_.back() exists for the first value.
  std::vector<Frame> stack_{{Kind::kTop, ""}};
  std::vector<AxNode> out_;
  bool nodesValid_ = false;
  AxNode node_;
  std::string axField_;
  std::string valueText_;
  bool propHasName_ = false;
  std::string propName_, propValue_;
  Value captured_;
  std::vector<Value*> capture_;
  std::string captureKey_;
};

}  // namespace

// Invalid UTF-8 is replaced before parsing. fixed holds the repaired copy alive while json views
// it.
core::Result<std::vector<AxNode>> decodeAxNodesText(std::string_view json) {
  std::string fixed;
  if (!core::validUtf8(json)) {
    fixed = core::toValidUtf8(json);
    json = fixed;
  }
  AxReader reader;
  if (!Value::sax_parse(json.begin(), json.end(), &reader)) return core::fail("invalid JSON");
  return reader.take();
}

}  // namespace pontis::browser
