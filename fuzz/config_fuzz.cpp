// The project and settings readers, YAML and JSON, with what the store does
// after a read: validation, URL clean-up, endpoint defaults and header rules.
// A saved record must read back as saved, or every save would change it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "configstore/header_template.hpp"
#include "configstore/json_codec.hpp"
#include "configstore/validate.hpp"
#include "configstore/yaml_codec.hpp"

using namespace wendrift;
using namespace wendrift::configstore;

namespace {

template <class F>
void ignoringErrors(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

// Both written forms may spell out defaults the reader left unset, so the
// second reading of a written record must equal the first.
template <class T, class Encode, class Decode>
void sameAfterOneWrite(const T& record, Encode encode, Decode decode) {
  T once = decode(encode(record));
  if (!(decode(encode(once)) == once)) std::abort();
}

template <class T>
void writtenFormsAreStable(const T& record, std::string (*encodeYAML)(const T&), T (*decodeYAML)(std::string_view)) {
  sameAfterOneWrite(record, encodeYAML, decodeYAML);
  sameAfterOneWrite(
      record, [](const T& r) { return boost::json::value_from(r); },
      [](const boost::json::value& v) { return boost::json::value_to<T>(v); });
}

void useProject(Project p) {
  ignoringErrors([&] { validateProject(p); });
  sanitizeProjectURLs(p);
  HeaderVariables vars{{std::string(kVarTargetHost), "t"}, {std::string(kVarOriginalHost), "o"}};
  for (auto& [sid, service] : p.services) {
    (void)service.targetPort();
    (void)service.isTargetLoopback();
    for (size_t i = 0; i < service.endpoints.size(); ++i) {
      auto& e = service.endpoints[i];
      applyEndpointDefaults(e, service.target);
      deduplicateURL(e.url, sid, i, p.services);
      for (const auto& rule : compileHeaders(e.headers)) rule.resolve(vars);
    }
  }
  writtenFormsAreStable<Project>(p, encodeProjectYAML, decodeProjectYAML);
}

void useSettings(const DaemonConfig& c) {
  ignoringErrors([&] { validateDaemonConfig(c); });
  writtenFormsAreStable<DaemonConfig>(c, encodeDaemonConfigYAML, decodeDaemonConfigYAML);
}

template <class T>
T fromJSON(std::string_view text) {
  auto v = json::tryParse(text);
  if (!v) throw Error("invalid JSON");
  return boost::json::value_to<T>(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ignoringErrors([&] {
    switch (data[0] % 4) {
      case 0: return useProject(decodeProjectYAML(text));
      case 1: return useSettings(decodeDaemonConfigYAML(text));
      case 2: return useProject(fromJSON<Project>(text));
      default: return useSettings(fromJSON<DaemonConfig>(text));
    }
  });
  return 0;
}
