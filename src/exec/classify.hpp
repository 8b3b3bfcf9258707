// The three command classifiers: catastrophic, privilege escalation, and
// read-only. Pure functions over the command text, patterns compiled once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::exec {

bool isCatastrophicCommand(std::string_view command);
bool isPrivEscalation(std::string_view command);
bool isHostReadOnlyCommand(std::string_view command);

// The parts, on the normalised text and its fields.
bool isEncodedPowerShell(std::string_view normalized, const std::vector<std::string>& fields);
bool isDriveRootWipe(const std::vector<std::string>& fields);
bool isFindDeleteRoot(const std::vector<std::string>& fields);
bool isRootWipe(std::string_view normalized);
bool privEscalationSegment(std::string_view normalizedPiece);

// One row of the catastrophic table: what it catches, and commands it catches.
struct CatastrophicRule {
  std::string_view name;
  std::span<const std::string_view> examples;
};
// The rows in the order they are tried.
std::span<const CatastrophicRule> catastrophicRules();
// The name of the first row that matches, or empty.
std::string_view catastrophicRuleFor(std::string_view command);

}  // namespace pontis::exec
