#pragma once
// The Terms of Service check before tunnels and daemon starts, and the
// record of the user's acceptance.

#include <string>

#include "output/writer.hpp"

namespace wendrift::cli {

inline constexpr const char* kTermsPage = "https://wendrift.dev/terms";
inline constexpr const char* kPrivacyPage = "https://wendrift.dev/privacy";

bool isStdinTTY();

// Returns when the current terms are accepted or have just been; otherwise
// ends the process with status 1.
void ensureTermsAccepted(bool devMode, bool acceptTerms);

// Records the current terms version through the running daemon, or, with
// none, in the settings file itself. Throws on failure.
void persistTermsConsent(bool devMode);

// Changes only the terms version of a settings document and keeps every
// other key, known or not.
std::string withTermsVersion(const std::string& settingsYAML, const std::string& version);

// The accept-terms command.
void acceptTermsCmd(bool devMode, const output::Writer& out);

}  // namespace wendrift::cli
