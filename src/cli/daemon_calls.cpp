/*
 * Helpers that send a daemon call, turn a failure into the end of the process, and write the text
 * or table that results.
 */
#include "cli/daemon_calls.hpp"

#include <cstdio>

#include "app/cli.hpp"
#include "base/json.hpp"
#include "output/tab_aligner.hpp"

namespace wendrift::cli {

std::string callOrFatal(client::Client& c, const std::string& method, const std::optional<std::string>& params) {
  try {
    return c.call(method, params);
  } catch (const std::exception& e) {
    app::fatal(e);
  }
}

std::string paramsOf(const boost::json::value& v) { return json::write(v); }

void printErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void printTable(const std::vector<std::vector<std::string>>& lines) {
  // The text is taken from the aligner only after the last row, since a column's width depends on
  // its longest cell.
  output::TabAligner aligner;
  for (const auto& cells : lines) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) line += (i ? "\t" : "") + cells[i];
    aligner.write(line + "\n");
  }
  std::string text = aligner.flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace wendrift::cli
