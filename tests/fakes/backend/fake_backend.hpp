#pragma once
// A fake of the service's backend: a real HTTPS server on 127.0.0.1 (an
// ephemeral port, a test CA made at start) that records every request and
// answers from a route table. Each route has a default answer; tests script
// their own per route. Snapshot uploads go to one-time URLs outside /api/v1.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrift::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Answer {
  Answer(unsigned status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
  static Answer json(unsigned status, std::string body);
  static Answer hanging();                                      // never answers
  static Answer dropped();                                      // closes without a word
  static Answer droppedMidBody(unsigned status, std::string body);  // head and half the body
  static Answer stalledMidBody(unsigned status, std::string body);  // head and half the body, then silence
  Answer& header(std::string name, std::string value);
  Answer& after(std::chrono::milliseconds d);

  unsigned status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  bool dropBeforeAnswer = false;
  bool dropMidBody = false;
  bool stallMidBody = false;
};

using Handler = std::function<Answer(const RecordedRequest&)>;

class FakeBackend {
 public:
  // names: what the certificate covers besides 127.0.0.1 and localhost.
  explicit FakeBackend(std::vector<std::string> extraNames = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const;
  std::string baseURL() const;  // https://127.0.0.1:<port>
  // The PEM file of the test CA (for WENDRIFT_CA_FILE).
  const std::string& caFile() const;

  // Replaces the answer of one route (method and path without query).
  void on(std::string method, std::string path, Answer answer);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // TCP connections accepted so far.
  std::size_t connections() const;

  // A one-time upload URL: a PUT with Content-Type application/gzip and no
  // account key stores its body; the upload route's script, if any, then
  // gives the answer.
  std::string issueUploadURL();
  std::vector<std::string> uploads() const;
  // Each stored upload unpacked as a tar.gz of regular files (path ->
  // contents), or none when it does not unpack so.
  std::vector<std::optional<std::map<std::string, std::string>>> uploadedSites() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrift::fakes
