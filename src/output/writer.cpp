/*
 * Prints text or JSON to a stdio stream. Text passes through paint(), which adds colour codes only
 * if colorEnabled() allows them for that stream, and output is flushed after each call so that it
 * appears at once.
 */
#include "output/writer.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"
#include "output/tab_aligner.hpp"

namespace wendrift::output {

namespace {

std::atomic<bool> forcedOff{false};

bool detectColor(int fd) {
  // A stream without a descriptor gives -1 here and stays plain.
  if (fd < 0 || !::isatty(fd)) return false;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

std::string paint(std::FILE* stream, const char* sgr, const std::string& text) {
  if (!colorEnabled(stream)) return text;
  return std::string("\x1b[") + sgr + "m" + text + "\x1b[0m";
}

void writeLine(std::FILE* f, const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), f);
  std::fflush(f);
}

}  // namespace

bool colorEnabled(std::FILE* stream) {
  // Tested before the remembered answers, so disableColor() also works after colour has been used.
  // Nothing here sets the flag back.
  if (forcedOff) return false;
  // The standard streams are asked once per process.
  static const bool onStdout = detectColor(STDOUT_FILENO);
  static const bool onStderr = detectColor(STDERR_FILENO);
  if (stream == stdout) return onStdout;
  if (stream == stderr) return onStderr;
  // Other streams are asked on every call.
  return detectColor(::fileno(stream));
}

void disableColor() { forcedOff = true; }

void Writer::json(const std::string& raw) const {
  auto escaped = wendrift::json::compact(raw, true);
  // Indenting is skipped when compacting fails; either failure ends as an empty line.
  auto indented = escaped ? wendrift::json::indent(*escaped, "", "  ") : std::nullopt;
  writeLine(out_, indented.value_or(""));
}

void Writer::jsonLine(const boost::json::value& v) const { writeLine(out_, wendrift::json::write(v)); }

void Writer::keyValue(const std::vector<KV>& rows) const {
  TabAligner aligner;
  // The bold codes add the same 8 characters to each key cell, so the values still line up. A tab
  // or line break inside a key or value would start a new cell or line.
  for (auto& r : rows) aligner.write(paint(out_, "1", r.key) + ":\t" + r.value + "\n");
  std::string text = aligner.flush();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Writer::header(const std::string& text) const { writeLine(out_, paint(out_, "1", text)); }

void Writer::success(const std::string& text) const { writeLine(out_, paint(out_, "32", text)); }

// Colour depends on err itself, so redirecting standard output does not change it.
void error(const std::string& text, std::FILE* err) { writeLine(err, paint(err, "31", "error: " + text)); }

}  // namespace wendrift::output
