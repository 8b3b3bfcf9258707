// The assistant's questions and approvals shown to the person with the
// desktop's dialog program, each closed when the session ends.
#pragma once

#include <string>

#include "ai/loop_types.hpp"
#include "core/context.hpp"
#include "platform/dialog.hpp"

namespace pontis::ai {

// The extra button of every question: the person stops the assistant.
inline constexpr const char* kStopButton = "Stop the assistant";

// The dialog that asks one question, by kind (program: the dialog program, zenity's options).
platform::CommandLine askDialogCommand(const std::string& program, const AskInfo& ask);
// The person's reply from what that dialog said.
AskReply askReplyFrom(const AskInfo& ask, const platform::DialogOutcome& outcome);
// The yes/no question before an action the person must approve.
platform::CommandLine approvalDialogCommand(const std::string& program, const std::string& prompt);
// The yes/no question before a command runs (as administrator when elevated).
platform::CommandLine commandApprovalDialogCommand(const std::string& program, const std::string& command,
                                                   const std::string& shell, bool elevated);

// The hooks for a session whose prompts end with ctx. program: the dialog
// program's path; empty: none is installed, and no hook is offered (the
// assistant then neither asks the person nor asks for approvals).
// approvalMode: the configured mode; empty: not configured (no hook).
AssistantHooks dialogHooks(const core::Context& ctx, const std::string& program, const std::string& approvalMode);

// The person's dialog program on this system, or empty.
std::string personDialogProgram();

}  // namespace pontis::ai
