/*
 * Turns the first JSON value of a text into one fixed byte form and hashes it. decodeTree reads
 * tokens into a flat node vector, where containers hold their children's indexes and object
 * members sit in a sorted map. writeCanonical then walks that vector with an explicit stack. For
 * example, { "b": 1, "a": [true, "x"] } is written as {"a":[true,"x"],"b":1}.
 */
#include "cmdsign/canonical_json.hpp"

#include <map>
#include <vector>

#include "core/json.hpp"
#include "core/raw_json.hpp"
#include "core/text.hpp"
#include "crypto/sha256.hpp"

namespace pontis::cmdsign {
namespace {

using core::TokenReader;
using Kind = TokenReader::Kind;

// One decoded value. Containers refer to their children by index, so neither
// building nor writing recurses: nesting is bounded only by the scanner.
struct Node {
  // For containers this is the begin token's kind, which is what writeCanonical tests.
  Kind kind;
  std::string_view raw;                   // scalars: the literal as written
  std::vector<size_t> items;              // arrays
  // std::map keeps members sorted by key, and a repeated key overwrites the earlier one.
  std::map<std::string, size_t> members;  // objects: decoded key -> value, byte order
};

// Input is taken as already valid JSON and is not checked here. nodes[0] is always the root,
// because the first token that is not a key is pushed first.
std::vector<Node> decodeTree(std::string_view valid) {
  std::vector<Node> nodes;
  // One entry per open container; keyNext alternates between expecting a key and expecting its
  // value.
  struct Open {
    size_t node;
    std::string key;  // objects: the key waiting for its value
    bool keyNext;
  };
  std::vector<Open> open;
  TokenReader reader(valid);
  for (auto tok = reader.next(); tok.kind != Kind::kEnd; tok = reader.next()) {
    if (tok.kind == Kind::kEndObject || tok.kind == Kind::kEndArray) {
      // Closing the outermost container ends the read, so anything after the first value is
      // ignored.
      open.pop_back();
      if (open.empty()) break;
      continue;
    }
    if (!open.empty() && open.back().keyNext) {
      open.back().key = core::decodeString(tok.raw);
      open.back().keyNext = false;
      continue;
    }
    const size_t index = nodes.size();
    // For a repeated key, the earlier value's nodes stay in the vector but are no longer reachable
    // from their parent, so they are never written.
    nodes.push_back(Node{tok.kind, tok.raw, {}, {}});
    if (!open.empty()) {
      Node& parent = nodes[open.back().node];
      if (parent.kind == Kind::kBeginArray) {
        parent.items.push_back(index);
      } else {
        parent.members.insert_or_assign(std::move(open.back().key), index);
        open.back().keyNext = true;
      }
    }
    if (tok.kind == Kind::kBeginObject || tok.kind == Kind::kBeginArray) {
      open.push_back({index, {}, tok.kind == Kind::kBeginObject});
    } else if (open.empty()) {
      // A scalar at top level is the whole value.
      break;
    }
  }
  return nodes;
}

void writeScalar(std::string& out, const Node& n) {
  if (n.kind == Kind::kString) {
    core::json::appendString(out, core::decodeString(n.raw), false);
  } else {
    out += n.raw;  // null, true, false and numbers as written
  }
}

std::string writeCanonical(const std::vector<Node>& nodes) {
  std::string out;
  struct Frame {
    const Node* node;
    size_t next = 0;                                       // arrays
    std::map<std::string, size_t>::const_iterator member;  // objects
  };
  std::vector<Frame> stack;
  auto enter = [&](const Node& n) {
    if (n.kind == Kind::kBeginArray) {
      out.push_back('[');
      stack.push_back({&n, 0, {}});
    } else if (n.kind == Kind::kBeginObject) {
      out.push_back('{');
      // `next` is unused for objects; `member` walks the sorted map.
      stack.push_back({&n, 0, n.members.begin()});
    } else {
      writeScalar(out, n);
    }
  };
  enter(nodes.front());
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool isArray = f.node->kind == Kind::kBeginArray;
    const bool done = isArray ? f.next == f.node->items.size() : f.member == f.node->members.end();
    if (done) {
      out.push_back(isArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    size_t child;
    if (isArray) {
      // Separators go before every child but the first, so no trailing comma is written.
      if (f.next > 0) out.push_back(',');
      child = f.node->items[f.next++];
    } else {
      if (f.member != f.node->members.begin()) out.push_back(',');
      core::json::appendString(out, f.member->first, false);
      out.push_back(':');
      child = f.member->second;
      ++f.member;
    }
    enter(nodes[child]);  // may grow the stack; f is not used after this
  }
  return out;
}

}  // namespace

core::Result<std::string> canonicalize(std::string_view json) {
  // Blank input canonicalizes to the literal null rather than failing.
  if (core::trimSpace(json).empty()) return std::string("null");
  auto value = core::firstValue(json);
  if (!value) return core::failWrap("cmdsign: canonicalize", value.error());
  return writeCanonical(decodeTree(*value));
}

core::Result<Digest> payloadDigest(std::string_view json) {
  auto canonical = canonicalize(json);
  // Parse failures pass through unchanged, so nothing is hashed for malformed input.
  if (!canonical) return std::unexpected(canonical.error());
  return crypto::sha256(*canonical);
}

}  // namespace pontis::cmdsign
