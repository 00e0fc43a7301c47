#pragma once
// The usage text and the help of single commands.

#include <optional>
#include <string>

namespace wendrift::cli {

// The whole usage text, without the final line break.
const std::string& usageText();
// The usage lines of one command, rewritten to start with "  wendrift ";
// empty when no line belongs to it.
std::string usageLines(const std::string& command);
// The help shown by "<command> -h", or nullopt when there is none.
std::optional<std::string> commandHelp(const std::string& command);

}  // namespace wendrift::cli
