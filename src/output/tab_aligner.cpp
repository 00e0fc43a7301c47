#include "output/tab_aligner.hpp"

#include "base/utf8.hpp"

namespace wendrift::output {

void TabAligner::write(const std::string& text) {
  for (char c : text) {
    if (c == '\t')
      lines_.back().emplace_back();
    else if (c == '\n')
      lines_.push_back(Line{""});
    else
      lines_.back().back().push_back(c);
  }
}

std::string TabAligner::flush() {
  std::string out;
  std::vector<size_t> widths;
  format(out, 0, lines_.size(), widths);
  lines_ = {Line{""}};
  return out;
}

// Column by column: a block is a run of lines that have a cell in the
// current column; its width is fixed before the columns to its right.
void TabAligner::format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const {
  size_t column = widths.size();
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    writeLines(out, line0, i, widths);
    line0 = i;
    size_t width = minWidth_;
    for (; i < line1 && column + 1 < lines_[i].size(); ++i)
      width = std::max(width, utf8::countCodePoints(lines_[i][column]) + padding_);
    widths.push_back(width);
    format(out, line0, i, widths);
    widths.pop_back();
    line0 = i;
  }
  writeLines(out, line0, line1, widths);
}

void TabAligner::writeLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const {
  for (size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j];
      if (j < widths.size() && j + 1 < line.size())
        out.append(widths[j] - std::min(widths[j], utf8::countCodePoints(line[j])), ' ');
    }
    // The last line is the unfinished one: it gets no line break.
    if (i + 1 < lines_.size()) out += '\n';
  }
}

}  // namespace wendrift::output
