#pragma once
// The client's printing primitives: text for people or JSON for programs,
// chosen once per process.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace wendrift::output {

enum class Mode { Text = 0, JSON = 1 };

// Colour on a stream is on only when that stream is a terminal, NO_COLOR is
// unset or empty and TERM is not "dumb"; disableColor() (--json) switches
// it off for good.
bool colorEnabled(std::FILE* stream = stdout);
void disableColor();

struct KV {
  std::string key;
  std::string value;
};

class Writer {
 public:
  explicit Writer(Mode mode, std::FILE* out = stdout) : mode_(mode), out_(out) {}
  bool isJSON() const { return mode_ == Mode::JSON; }
  // Raw JSON re-indented by two spaces; invalid JSON prints an empty line.
  void json(const std::string& raw) const;
  // One compact JSON value per line; objects keep their member order, so
  // maps are built sorted (json::sorted).
  void jsonLine(const boost::json::value& v) const;
  // "Key:" in bold, the values aligned two spaces after the longest key.
  void keyValue(const std::vector<KV>& rows) const;
  void header(const std::string& text) const;
  void success(const std::string& text) const;

 private:
  Mode mode_;
  std::FILE* out_;
};

// "error: %s" in red on standard error.
void error(const std::string& text, std::FILE* err = stderr);

}  // namespace wendrift::output
