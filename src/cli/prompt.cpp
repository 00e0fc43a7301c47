#include "cli/prompt.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace wendrift::cli {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string trimmedLower(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool promptYesNo(bool defaultYes, std::FILE* in) {
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
    // A line too long to be an answer counts as a failed read.
    if (line.size() == kMaxLine) return defaultYes;
    line.push_back(static_cast<char>(c));
  }
  if (line.empty() && (std::feof(in) || std::ferror(in))) return defaultYes;
  std::string answer = trimmedLower(line);
  if (answer.empty()) return defaultYes;
  return answer == "y" || answer == "yes";
}

}  // namespace wendrift::cli
