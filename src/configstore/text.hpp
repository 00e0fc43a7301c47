#pragma once
#include <string>
#include <string_view>

namespace wendrift::configstore {

// Surrounding ASCII white space removed.
inline std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace wendrift::configstore

namespace wendrift::configstore {

// The form in which a public URL is compared: lower case, without one
// "https://" and then one "http://", and without everything from the first "/".
inline std::string normaliseLookupURL(std::string_view url) {
  std::string s = trimSpace(url);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s.starts_with("https://")) s.erase(0, 8);
  if (s.starts_with("http://")) s.erase(0, 7);
  if (auto slash = s.find('/'); slash != std::string::npos) s.erase(slash);
  return s;
}

}  // namespace wendrift::configstore
