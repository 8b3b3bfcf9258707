// Turning the person's answer into the reply the relay reads and the line the
// step report shows.
#pragma once

#include <string>

#include "ai/loop_types.hpp"

namespace pontis::ai {

inline constexpr const char* kNoOneToAskReply = R"x({"other":"(the person cannot answer questions here)"})x";
inline constexpr const char* kNoOneToAskSummary = "(the person cannot answer questions here)";

// A JSON object, members in ascending name order; a secret's value is never in it.
std::string buildUserReply(const AskInfo& ask, const AskReply& reply);
std::string replySummary(const AskInfo& ask, const AskReply& reply);

}  // namespace pontis::ai
