#pragma once
// The marked PATH block in the user's shell start-up files: which files a
// shell reads, adding the block once, and taking every complete block out.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrift::cli::install {

inline constexpr std::string_view kStartMarker = "# >>> wendrift >>>";
inline constexpr std::string_view kEndMarker = "# <<< wendrift <<<";

// The block names the folder through $HOME, so no home path ever lands
// unquoted in shell code.
std::string pathBlock(bool fish);

// The start-up files (relative to the home folder) for the shell named by
// $SHELL, and whether they take the fish block.
std::pair<std::vector<std::string>, bool> candidateFiles(std::string_view shell);
// All six, in a fixed order.
const std::vector<std::string>& allStartupFiles();

// The text without its complete blocks, and whether it changed.
std::pair<std::string, bool> stripBlock(std::string text);

// Full paths of the files that got the block / lost their blocks.
std::vector<std::string> addPathBlock(const std::string& home, std::string_view shell);
std::vector<std::string> stripPathBlocks(const std::string& home);

}  // namespace wendrift::cli::install
