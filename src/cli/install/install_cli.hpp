#pragma once
// `wendrift install-cli`: a link to this executable in ~/.wendrift/bin and
// that folder on PATH through the shell start-up files; --uninstall undoes
// both and --check reports the state as JSON.

#include <string>
#include <vector>

namespace wendrift::cli::install {

// Prints its own messages; answers the exit status.
int installCli(const std::vector<std::string>& args);

}  // namespace wendrift::cli::install
