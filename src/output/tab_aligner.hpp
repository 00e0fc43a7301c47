#pragma once
// Column alignment of tab-separated cells: each column of a block of
// consecutive lines that have it is as wide as its widest cell plus the
// padding. The text after a line's last tab is not a cell and is written as
// it is. Widths count characters, not bytes.

#include <string>
#include <vector>

namespace wendrift::output {

class TabAligner {
 public:
  explicit TabAligner(size_t minWidth = 0, size_t padding = 2) : minWidth_(minWidth), padding_(padding) {}
  // Text with tabs ending cells and line breaks ending lines.
  void write(const std::string& text);
  // The aligned text of everything written so far; starts afresh.
  std::string flush();

 private:
  using Line = std::vector<std::string>;
  void format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const;
  void writeLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const;

  size_t minWidth_;
  size_t padding_;
  std::vector<Line> lines_{Line{""}};
};

}  // namespace wendrift::output
