#include "ai/ask_reply.hpp"

#include <map>

#include "core/json.hpp"

namespace pontis::ai {
namespace {

std::string strList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    core::json::appendString(out, v[i]);
  }
  return out + "]";
}

bool isPicker(const std::string& kind) { return kind == "pick_file" || kind == "pick_folder"; }

}  // namespace

std::string buildUserReply(const AskInfo& ask, const AskReply& r) {
  std::map<std::string, std::string> m;  // name → JSON text; std::map keeps names ascending
  const bool other = !r.other.empty();
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  if (ask.kind == "secret") {
    m["secret_name"] = core::json::quote(ask.secretName);
    m["provided"] = b(!r.secretValue.empty());
  } else if (ask.kind == "confirm") {
    if (r.confirmed) {
      m["confirmed"] = b(*r.confirmed);
    } else if (!other) {
      m["confirmed"] = "false";
    }
  } else if (isPicker(ask.kind)) {
    if (!r.path.empty() && !r.cancelled) {
      m["path"] = core::json::quote(r.path);
    } else if (!other) {
      m["cancelled"] = "true";
    }
  } else if (ask.kind == "manual_step") {
    if (r.done) {
      m["done"] = b(*r.done);
    } else if (!other) {
      m["done"] = "false";
    }
  } else if (ask.kind == "multi_choice") {
    if (!(r.answers.empty() && other)) m["answers"] = strList(r.answers);
  } else {
    if (!(r.answer.empty() && other)) m["answer"] = core::json::quote(r.answer);
  }
  if (other) m["other"] = core::json::quote(r.other);
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ',';
    core::json::appendString(out, k);
    out += ':';
    out += v;
  }
  return out + "}";
}

std::string replySummary(const AskInfo& ask, const AskReply& r) {
  std::string s;
  if (ask.kind == "secret") {
    s = r.secretValue.empty() ? "(no secret provided)" : "(secret provided)";
  } else if (ask.kind == "confirm") {
    if (r.confirmed) s = *r.confirmed ? "Yes" : "No";
  } else if (isPicker(ask.kind)) {
    if (!r.path.empty() && !r.cancelled) {
      s = r.path;
    } else if (r.other.empty()) {
      s = "(cancelled)";
    }
  } else if (ask.kind == "manual_step") {
    if (r.done) s = *r.done ? "Done" : "Could not do it";
  } else if (ask.kind == "multi_choice") {
    for (size_t i = 0; i < r.answers.size(); ++i) {
      if (i) s += ", ";
      s += r.answers[i];
    }
  } else {
    s = r.answer;
  }
  if (!r.other.empty()) {
    if (!s.empty()) s += "; ";
    s += "other: " + r.other;
  }
  return s;
}

}  // namespace pontis::ai
