#pragma once
// The yes/no answer to a question the caller has printed.

#include <cstdio>

namespace wendrift::cli {

// Reads one line (at most 64 KiB): "y" or "yes" in any case and with white
// space around it is yes; an empty line, end of input or a read error gives
// the default; anything else is no.
bool promptYesNo(bool defaultYes, std::FILE* in = stdin);

}  // namespace wendrift::cli
