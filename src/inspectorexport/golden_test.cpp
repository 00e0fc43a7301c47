// Every format over the fixture exchanges, compared with files under
// testdata/golden. WENDRIFT_UPDATE_GOLDEN=1 rewrites them.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "inspectorexport/fixtures_test.hpp"
#include "inspectorexport/render.hpp"

namespace wendrift::inspectorexport {
namespace {

// Long runs of one byte written as «N×c», so that megabyte bodies keep
// small, readable golden files.
std::string squeezeRuns(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // j moves at least one past i, since s[i] equals itself, so the outer loop always advances.
    size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    // A run of 31 stays as it is; the 1048574 letters "a" of the at_limit request shrink to one
    // short marker that still records their number.
    if (j - i >= 32)
      out += "\u00ab" + std::to_string(j - i) + "\u00d7" + s[i] + "\u00bb";
    else
      out.append(s, i, j - i);
    i = j;
  }
  return out;
}

std::string goldenDir() {
  const char* src = std::getenv("WENDRIFT_SOURCE_DIR");
  return std::string(src ? src : ".") + "/src/inspectorexport/testdata/golden/";
}

TEST(Golden, EveryFormatOverTheFixtures) {
  bool update = std::getenv("WENDRIFT_UPDATE_GOLDEN") != nullptr;
  for (auto& [name, ex] : fixtures::all()) {
    // This fixture is the one with authorization and set-cookie headers, so it covers redaction
    // while the others cover plain output.
    bool redact = name == "gzip_json";
    for (std::string format : {"markdown", "curl", "http", "har", "json"}) {
      Result r = render(format, redact, true, "", ex);
      // The extension picks the golden file, so two formats with the same extension would share
      // one.
      std::string ext = r.filename.substr(r.filename.rfind('.') + 1);
      // The result's other fields follow the content, so a change in any of them fails the
      // comparison too.
      std::string got = squeezeRuns(r.content) + "---\nfilename: " + r.filename + "\nmime: " + r.mime +
                        "\nredacted: " + (r.redacted ? "true" : "false") +
                        "\ntruncated: " + (r.truncated ? "true" : "false") + "\n";
      std::string path = goldenDir() + name + "." + ext;
      // An update run compares nothing; only a run without the variable checks the files.
      if (update) {
        std::ofstream(path, std::ios::binary) << got;
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in) << "missing " << path;
      std::stringstream want;
      want << in.rdbuf();
      EXPECT_EQ(got, want.str()) << name << " as " << format;
    }
  }
}

}  // namespace
}  // namespace wendrift::inspectorexport
