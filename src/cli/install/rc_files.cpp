/*
 * Adds and removes the marked block by plain text search, without parsing shell code. Adding goes
 * through the files of the current shell, while stripping goes through all six, so a block added
 * under another $SHELL is found too. Both work file by file: one that cannot be read or rewritten
 * is passed over, and the lists they return name just the files that were rewritten.
 */
#include "cli/install/rc_files.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "base/files.hpp"

namespace wendrift::cli::install {

namespace {

// The text of a readable regular file.
std::optional<std::string> readStartupFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // A read error counts as a missing file, so one unreadable file does not stop work on the
  // others.
  try {
    return readFileIfExists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string pathBlock(bool fish) {
  if (fish) return fmt::format("\n{}\nset -gx PATH \"$HOME/.wendrift/bin\" $PATH\n{}\n", kStartMarker, kEndMarker);
  return fmt::format("\n{}\nexport PATH=\"$HOME/.wendrift/bin:$PATH\"\n{}\n", kStartMarker, kEndMarker);
}

std::pair<std::vector<std::string>, bool> candidateFiles(std::string_view shell) {
  auto name = lastElement(shell);
  // The size test keeps the subtraction from wrapping: for "sh" against "bash", 2 - 4 would become
  // a huge position and compare would throw.
  auto endsWith = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
  if (endsWith("zsh")) return {{".zshrc", ".zprofile"}, false};
  if (endsWith("bash")) return {{".bashrc", ".bash_profile", ".profile"}, false};
  if (endsWith("fish")) return {{".config/fish/config.fish"}, true};
  return {{".zshrc", ".bashrc", ".profile"}, false};
}

const std::vector<std::string>& allStartupFiles() {
  static const std::vector<std::string> files{".zshrc",        ".zprofile", ".bashrc",
                                              ".bash_profile", ".profile",  ".config/fish/config.fish"};
  return files;
}

std::pair<std::string, bool> stripBlock(std::string text) {
  // Kept so that an unfinished block found after complete ones also brings back those already
  // erased.
  const std::string original = text;
  bool changed = false;
  for (;;) {
    auto start = text.find(kStartMarker);
    if (start == std::string::npos) return {text, changed};
    // Moves back to the start of the marker's line, so indentation before the marker goes as well.
    auto begin = text.rfind('\n', start);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto end = text.find(kEndMarker, start);
    // An unfinished block is the user's to mend: nothing is taken.
    if (end == std::string::npos) return {original, false};
    auto lineEnd = text.find('\n', end);
    std::size_t stop = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
    // Takes one of two line breaks before the block, undoing the empty line that pathBlock adds.
    // In "a\n\n# >>>" begin is 3 and drops to 2, which leaves "a\n"; after a single line break
    // nothing more is taken.
    if (begin >= 2 && text[begin - 1] == '\n' && text[begin - 2] == '\n') --begin;
    text.erase(begin, stop - begin);
    changed = true;
  }
}

std::vector<std::string> addPathBlock(const std::string& home, std::string_view shell) {
  std::vector<std::string> changed;
  if (home.empty()) return changed;
  auto [files, fish] = candidateFiles(shell);
  for (auto& rel : files) {
    std::string path = home + "/" + rel;
    auto text = readStartupFile(path);
    // The start marker alone counts as present, even without an end marker, so a damaged block
    // never gets a second one beside it.
    if (!text || text->find(kStartMarker) != std::string::npos) continue;
    std::string updated = *text;
    // Ends an open last line first, so that the block's own leading line break makes an empty
    // line: "x" becomes "x\n\n# >>> ...".
    if (!updated.empty() && updated.back() != '\n') updated += '\n';
    updated += pathBlock(fish);
    try {
      rewriteFile(path, updated);
      changed.push_back(path);
    } catch (const std::exception&) {
    }
  }
  return changed;
}

std::vector<std::string> stripPathBlocks(const std::string& home) {
  std::vector<std::string> cleaned;
  for (auto& rel : allStartupFiles()) {
    std::string path = home + "/" + rel;
    auto text = readStartupFile(path);
    if (!text) continue;
    auto [stripped, changed] = stripBlock(*text);
    if (!changed) continue;
    try {
      rewriteFile(path, stripped);
      cleaned.push_back(path);
    } catch (const std::exception&) {
    }
  }
  return cleaned;
}

}  // namespace wendrift::cli::install
