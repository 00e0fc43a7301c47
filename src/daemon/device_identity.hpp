#pragma once
// The machine's identity in the daemon settings, and the terms consent.

#include <string>

#include "base/log.hpp"
#include "modules/module.hpp"

namespace wendrift::configstore {
class Store;
}

namespace wendrift::daemon {

inline constexpr const char* kTermsVersion = "2026-07-31";

// 21 characters from A-Z a-z 0-9 _ -, from cryptographic random bytes.
std::string generateNanoID();
// Makes sure the settings hold a device id and the current host name;
// writes the settings only when something changed.
void ensureDeviceIdentity(configstore::Store& store, const Logger& log);
// terms.set-consent: records the accepted terms version.
modules::MethodHandler setConsentHandler(std::shared_ptr<configstore::Store> store);

}  // namespace wendrift::daemon
