// HAR exports checked against the HAR 1.2 required fields by an independent
// JSON Schema validator.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "inspectorexport/fixtures_test.hpp"
#include "inspectorexport/render.hpp"
#include "inspectorexport/renderers.hpp"
#include "inspectorexport/test_support_test.hpp"

namespace wendrift::inspectorexport {
namespace {

using testsupport::Run;
using testsupport::run;
using testsupport::sourcePath;
using testsupport::TempDir;

// Runs the Python checker over the schema and the given files in one command, each path quoted for
// the shell. The 2>&1 folds the checker's stderr into the captured output, so its messages show up
// in Run::output whichever stream it uses.
Run validate(const std::vector<std::string>& files) {
  std::string cmd = "/usr/bin/python3 " + shellQuote(sourcePath("testdata/check_har.py")) + " " +
                    shellQuote(sourcePath("testdata/har-1.2.schema.json"));
  for (auto& f : files) cmd += " " + shellQuote(f);
  return run(cmd + " 2>&1");
}

// Each fixture is exported twice, once whole and once redacted without its response, because a HAR
// entry must keep its required response fields even when nothing was captured.
TEST(HarSchema, EveryExportHasTheRequiredFields) {
  TempDir dir;
  std::vector<std::string> files;
  for (auto& [name, ex] : fixtures::all()) {
    files.push_back(dir.write(name + ".har", render("har", false, true, "", ex).content));
    files.push_back(dir.write(name + "-nores.har", render("har", true, false, "1.3.1", ex).content));
  }
  // Mimics a body that was too big to embed: no base64 data, only a note, so the content object
  // has to validate without any text.
  auto tooLarge = fixtures::binary();
  tooLarge.response->body.base64.clear();
  tooLarge.response->body.note = "binary body too large to embed (3.0 MB)";
  files.push_back(dir.write("too-large.har", renderHAR(tooLarge, "").content));

  auto r = validate(files);
  EXPECT_EQ(r.status, 0) << r.output;
}

// Guards the test above: a validator that accepted everything would make it pass for nothing. Two
// required fields at different depths are removed, and both must be reported, so a checker that
// stops at its first error fails here too.
TEST(HarSchema, TheValidatorRejectsADocumentMissingRequiredFields) {
  TempDir dir;
  auto doc = boost::json::parse(renderHAR(fixtures::gzipJson(), "").content);
  auto& entry = doc.at("log").at("entries").at(0).as_object();
  entry.erase("timings");
  entry.at("response").as_object().at("content").as_object().erase("mimeType");
  auto r = validate({dir.write("broken.har", boost::json::serialize(doc))});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("'timings' is a required property"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("'mimeType' is a required property"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace wendrift::inspectorexport
