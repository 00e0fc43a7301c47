#include "output/writer.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"

namespace wendrift::output {

namespace {

std::atomic<bool> forcedOff{false};

bool detectColor() {
  if (!::isatty(STDOUT_FILENO)) return false;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

std::string paint(const char* sgr, const std::string& text) {
  if (!colorEnabled()) return text;
  return std::string("\x1b[") + sgr + "m" + text + "\x1b[0m";
}

void writeLine(std::FILE* f, const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), f);
  std::fflush(f);
}

}  // namespace

bool colorEnabled() {
  static const bool detected = detectColor();
  return detected && !forcedOff;
}

void disableColor() { forcedOff = true; }

void Writer::json(const std::string& raw) const {
  auto escaped = wendrift::json::compact(raw, true);
  auto indented = escaped ? wendrift::json::indent(*escaped, "", "  ") : std::nullopt;
  writeLine(out_, indented.value_or(""));
}

void Writer::jsonLine(const boost::json::value& v) const { writeLine(out_, wendrift::json::write(v)); }

void Writer::keyValue(const std::vector<KV>& rows) const {
  size_t width = 0;
  for (auto& r : rows) width = std::max(width, r.key.size() + 1);
  for (auto& r : rows) {
    std::string cell = r.key + ":";
    writeLine(out_, paint("1", r.key) + ":" + std::string(width - cell.size() + 2, ' ') + r.value);
  }
}

void Writer::header(const std::string& text) const { writeLine(out_, paint("1", text)); }

void Writer::success(const std::string& text) const { writeLine(out_, paint("32", text)); }

void error(const std::string& text, std::FILE* err) { writeLine(err, paint("31", "error: " + text)); }

}  // namespace wendrift::output
