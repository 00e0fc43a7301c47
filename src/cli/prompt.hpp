#pragma once
// Answers read from the user: yes/no to a question the caller has printed,
// and a secret typed without echo.

#include <cstdio>
#include <string>

namespace wendrift::cli {

// Reads one line (at most 64 KiB): "y" or "yes" in any case and with white
// space around it is yes; an empty line, end of input or a read error gives
// the default; anything else is no.
bool promptYesNo(bool defaultYes, std::FILE* in = stdin);

// One line of standard input without its line end (at most 64 KiB). On a
// terminal question goes to standard error first and the typing is not
// echoed; the terminal is put back even when Ctrl-C or a termination
// request ends the process at the prompt.
std::string promptSecret(const std::string& question);

}  // namespace wendrift::cli
