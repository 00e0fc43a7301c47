/*
 * Makes sure the current terms version is on record before a command goes on, and records it when
 * the user agrees. ensureTermsAccepted decides from the settings on disk, asks at the terminal if
 * need be and stores a yes through persistOrFatal. The record goes to the running daemon if there
 * is one; otherwise persistWithoutDaemon edits the settings file, with withTermsVersion changing
 * the text and emitNode writing the tree back.
 */
#include "cli/consent.hpp"

#include <unistd.h>

#include <cstdio>

#include <yaml-cpp/yaml.h>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "cli/dispatch.hpp"
#include "cli/prompt.hpp"
#include "config/config.hpp"
#include "configstore/atomic_write.hpp"
#include "configstore/yaml_codec.hpp"
#include "daemon/device_identity.hpp"

namespace wendrift::cli {

namespace {

void printErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Scalars keep their quoting, so a quoted "123" or "yes" stays a string for
// every reader of the file.
void emitNode(YAML::Emitter& out, const YAML::Node& node) {
  // Containers come out in block style whatever they had before: nested: [1, 2] becomes a list
  // with one dash per line.
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        emitNode(out, kv.first);
        out << YAML::Value;
        emitNode(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emitNode(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar "!" and a plain one "?", so single quotes come back as
      // double quotes.
      if (node.Tag() == "!")
        out << YAML::DoubleQuoted << node.Scalar();
      else
        out << node.Scalar();
      break;
    default:
      out << YAML::Null;
  }
}

void persistWithoutDaemon(bool devMode) {
  auto paths = config::make(devMode);
  paths.ensureDirs();
  std::string text = readFileIfExists(paths.configFile).value_or("");
  // The decoded result is dropped; the call matters for its exception, which leaves the file
  // untouched because it comes before the write.
  configstore::decodeDaemonConfigYAML(text);  // refuses what the daemon could not read
  configstore::atomicWriteFile(paths.configFile, withTermsVersion(text, daemon::kTermsVersion));
}

void persistOrFatal(bool devMode) {
  try {
    persistTermsConsent(devMode);
  } catch (const std::exception& e) {
    app::fatal(e);
  }
}

}  // namespace

bool isStdinTTY() { return ::isatty(STDIN_FILENO) == 1; }

std::string withTermsVersion(const std::string& settingsYAML, const std::string& version) {
  YAML::Node root;
  try {
    root = YAML::Load(settingsYAML);
  } catch (const YAML::Exception& e) {
    throw Error(std::string("yaml: ") + e.what());
  }
  // Empty or comment-only text loads as null and starts a new mapping. A list or a bare scalar is
  // refused, since replacing it would lose what the file holds.
  if (!root.IsMap()) {
    if (root.IsDefined() && !root.IsNull()) throw Error("yaml: the settings file is not a mapping");
    root = YAML::Node(YAML::NodeType::Map);
  }
  root["terms-version"] = version;
  // The tag makes emitNode quote the version; without it the date-like value would be written
  // plain.
  root["terms-version"].SetTag("!");
  YAML::Emitter out;
  out.SetIndent(2);
  emitNode(out, root);
  if (!out.good()) throw Error("yaml: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

void persistTermsConsent(bool devMode) {
  auto client = app::dialIfRunning(devMode);
  if (!client) return persistWithoutDaemon(devMode);
  // Held back until the connection is closed, so that both outcomes pass through close.
  std::optional<std::string> failure;
  try {
    client->call("terms.set-consent");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  client->close();
  if (failure) throw Error(*failure);
}

void ensureTermsAccepted(bool devMode, bool acceptTerms) {
  auto [settings, path, readError] = app::readDaemonConfigFromDisk(devMode);
  if (readError) app::fatal(*readError);
  // Versions are compared for equality only, so a newer recorded version asks again just as an
  // older one does.
  if (config::buildDistribution() == "bundled" || settings.termsVersion == daemon::kTermsVersion) return;
  // Comes before the terminal check, so that scripts can accept without a prompt.
  if (acceptTerms) return persistOrFatal(devMode);
  if (!isStdinTTY()) {
    failWith("Stdin is not a TTY. Run 'wendrift accept-terms' (or pass --accept-terms) before running this command.\n");
  }
  // Prompts go to standard error, so that --json output stays clean.
  if (!settings.accountKey.empty() || !settings.termsVersion.empty())
    printErr(std::string("Wendrift's Terms have been updated. View at ") + kTermsPage + "\nAccept? [y/N]: ");
  else
    printErr(std::string("Welcome to Wendrift.\nTerms:   ") + kTermsPage + "\nPrivacy: " + kPrivacyPage +
             "\nAccept Terms? [y/N]: ");
  if (!promptYesNo(false)) failWith("Cannot use Wendrift without accepting the Terms.\n");
  persistOrFatal(devMode);
}

void acceptTermsCmd(bool devMode, const output::Writer& out) {
  // A failure ends the process here, so success is reported only after the version is stored.
  persistOrFatal(devMode);
  if (out.isJSON())
    out.json(std::string(R"({"terms_version":")") + daemon::kTermsVersion + "\"}");
  else
    out.success("Terms accepted.");
}

}  // namespace wendrift::cli
