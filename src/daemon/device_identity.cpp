/*
 * Keeps the machine's identity in the daemon settings. ensureDeviceIdentity works on a copy of the
 * stored settings and writes it back once if the id was missing or the host name differs;
 * setConsentHandler changes a single field through the store instead.
 */
#include "daemon/device_identity.hpp"

#include <unistd.h>

#include <climits>

#include <boost/json.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/json.hpp"
#include "configstore/store.hpp"

namespace wendrift::daemon {

namespace {

// Holds exactly 64 characters, so a 6-bit index covers it and each character matches 4 of the 256
// byte values, which keeps ids unbiased.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

std::optional<std::string> hostName() {
  // The zeroed spare byte ends the string even when the name fills the rest of the buffer.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string generateNanoID() {
  unsigned char bytes[21];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    throw Error(err);
  }
  std::string id;
  // The byte 200 gives 200 & 63 = 8, the letter I.
  for (unsigned char b : bytes) id += kAlphabet[b & 63];
  return id;
}

void ensureDeviceIdentity(configstore::Store& store, const Logger& log) {
  configstore::DaemonConfig cfg = *store.getDaemonConfig();
  bool changed = false;
  if (cfg.deviceId.empty()) {
    try {
      cfg.deviceId = generateNanoID();
    } catch (const std::exception& e) {
      throw Error::wrap("Generating device ID", e);
    }
    log.info("generated device ID", {{"device_id", cfg.deviceId}});
    changed = true;
  }
  // If the host name can't be read, the stored one stays.
  if (auto host = hostName(); host && *host != cfg.deviceName) {
    cfg.deviceName = *host;
    changed = true;
  }
  if (changed) store.setDaemonConfig(std::move(cfg));
}

modules::MethodHandler setConsentHandler(std::shared_ptr<configstore::Store> store) {
  return [store](const Context&, const std::string&, const std::string&) -> modules::Task<modules::RpcResult> {
    try {
      // Read and write under one hold of the store's lock, so a concurrent
      // settings change is not lost.
      store->updateDaemonConfig([](configstore::DaemonConfig& c) { c.termsVersion = kTermsVersion; });
    } catch (const std::exception& e) {
      throw Error::wrap("Saving config", e);
    }
    co_return modules::statusAnswer("ok");
  };
}

}  // namespace wendrift::daemon
