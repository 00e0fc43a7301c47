#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace wendrift {

// Go's %q: a double-quoted text with backslash escapes for quotes,
// backslashes, control characters and invalid UTF-8.
std::string goQuote(std::string_view s);

std::string toLower(std::string_view s);
// The first letter in lower case, as Go's error texts begin ("no such file").
std::string lowerFirst(std::string s);
// Form encoding of a query key or value: space as '+', every byte outside
// A-Z a-z 0-9 - _ . ~ percent-encoded.
std::string queryEscape(std::string_view s);
// Equal when lower-cased (ASCII).
bool equalFold(std::string_view a, std::string_view b);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// Without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string_view trimSpace(std::string_view s);
// A size for people: "%d B" below 1 KiB, whole KB below 1 MiB, MB with
// one decimal from there.
std::string humanBytes(std::int64_t n);
// The value of one hexadecimal digit, either case; -1 for any other byte.
int hexDigitValue(char c);
// Each byte as two lower-case hexadecimal digits.
std::string hexEncode(std::string_view bytes);

}  // namespace wendrift
