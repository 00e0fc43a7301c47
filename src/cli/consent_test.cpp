/*
 * Checks withTermsVersion on settings texts given inline, without a daemon or a file. Accepted
 * texts are compared byte for byte and then read back with the settings decoder; the others must
 * throw.
 */
#include "cli/consent.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "configstore/yaml_codec.hpp"

namespace wendrift::cli {
namespace {

TEST(TermsVersionEdit, ChangesOnlyTheTermsVersion) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "terms-version: \"2026-07-31\"\n"},
      {"# nothing yet\n", "terms-version: \"2026-07-31\"\n"},
      {"account-key: sk-1\nterms-version: \"2025-01-01\"\nfuture-key:\n  nested: [1, 2]\n",
       "account-key: sk-1\nterms-version: \"2026-07-31\"\nfuture-key:\n  nested:\n    - 1\n    - 2\n"},
      // Quoted scalars stay quoted, so they still read as text everywhere.
      {"device-name: \"123\"\nusage-data-allowed: true\n",
       "device-name: \"123\"\nusage-data-allowed: true\nterms-version: \"2026-07-31\"\n"},
  };
  for (const auto& c : cases) {
    std::string edited = withTermsVersion(c.before, "2026-07-31");
    EXPECT_EQ(edited, c.after) << c.before;
    EXPECT_EQ(configstore::decodeDaemonConfigYAML(edited).termsVersion, "2026-07-31");
  }
  // cases[2] is the document with an account key and an unknown nested key; the account key must
  // survive the edit.
  EXPECT_EQ(configstore::decodeDaemonConfigYAML(withTermsVersion(cases[2].before, "2026-07-31")).accountKey, "sk-1");
}

TEST(TermsVersionEdit, RefusesWhatIsNotASettingsDocument) {
  // This text fails in the YAML parser; the list and the bare scalar below parse and are turned
  // down for not being mappings.
  EXPECT_THROW(withTermsVersion("a: [\n", "2026-07-31"), Error);
  EXPECT_THROW(withTermsVersion("- a\n- b\n", "2026-07-31"), Error);
  EXPECT_THROW(withTermsVersion("just text\n", "2026-07-31"), Error);
}

}  // namespace
}  // namespace wendrift::cli
