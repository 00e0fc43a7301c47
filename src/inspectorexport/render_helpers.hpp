#pragma once
// Small text helpers shared by the export renderers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inspectorexport/exchange.hpp"

namespace wendrift::inspectorexport {

// Body text limits: curl, raw HTTP, HAR and JSON; Markdown.
inline constexpr size_t kBodyTextLimit = 1048576;
inline constexpr size_t kMarkdownTextLimit = 65536;

struct CappedText {
  std::string text;
  bool cut = false;
};
// At most limit bytes, ending on a UTF-8 character boundary.
CappedText capText(std::string_view text, size_t limit);

// "%.1f MB" from 1 MiB, "%.0f KB" from 1 KiB, else n and byteUnit; halves
// round to even.
std::string sizeText(std::int64_t n, std::string_view byteUnit);
// sizeText with "B".
std::string humanSize(std::int64_t n);

// The body's own note, else "<kind> body <verb> (<size>)".
std::string bodyNote(std::string_view verb, const Body& body);
// A backtick run longer than any in text, at least three.
std::string codeFence(std::string_view text);
// Two-space re-indented JSON keeping number and string bytes; nullopt when
// the text is not valid JSON.
std::optional<std::string> reindentJSON(std::string_view text);
// reindentJSON, or the text unchanged when it is not JSON.
std::string prettyJSON(std::string_view text);
// Single-quoted for a POSIX shell.
std::string shellQuote(std::string_view text);
// The response's status text, else the reason phrase of its code.
std::string statusText(const Response& response);
std::string_view markdownLang(std::string_view kind);
// Text with every line break removed, for shell comment lines.
std::string oneLine(std::string_view text);
// Binary kinds are described by a note instead of shown.
bool isBinaryKind(std::string_view kind);
// All line feeds at the end replaced by exactly one.
void endWithOneNewline(std::string& text);

}  // namespace wendrift::inspectorexport
