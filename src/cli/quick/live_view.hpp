#pragma once
// The views a quick tunnel refreshes until Ctrl+C: its captured requests
// (HTTP) or its connection counts (TCP). Interactive views redraw the
// screen; the others stream one line per finished request or per tick.

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "client/client.hpp"
#include "output/writer.hpp"

namespace wendrift::cli::quick {

struct ViewOutput {
  const output::Writer& writer;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Columns of the terminal; below 1 means unknown.
  std::function<int()> width;
};

// Run on a new connection after a reconnect so that it owns the quick
// project again (the daemon drops it with the old connection); false when
// that failed.
using Relink = std::function<bool(client::Client&)>;

class LiveView {
 public:
  virtual ~LiveView() = default;
  // True to go on; false once the daemon link is lost for good.
  bool update(client::Client& c, const std::string& projectId);

 protected:
  LiveView(std::vector<std::string> header, bool interactive, ViewOutput out, Relink relink);
  virtual const char* method() const = 0;
  virtual void afterReconnect(client::Client&) {}
  // Draws from the answer of method(); an answer that does not decode draws
  // nothing.
  virtual void show(client::Client& c, const std::string& projectId, const boost::json::value& answer) = 0;
  void print(const std::string& text) const;
  void drawTop(const std::string& title) const;

  const std::vector<std::string> header_;
  const bool interactive_;
  ViewOutput out_;

 private:
  Relink relink_;
  int failures_ = 0;
};

class RequestView : public LiveView {
 public:
  static constexpr std::size_t kMaxRows = 10;
  RequestView(std::vector<std::string> header, bool interactive, ViewOutput out, Relink relink = {})
      : LiveView(std::move(header), interactive, std::move(out), std::move(relink)) {}

 protected:
  const char* method() const override { return "request-inspector.get-requests"; }
  void afterReconnect(client::Client& c) override;
  void show(client::Client& c, const std::string& projectId, const boost::json::value& answer) override;

 private:
  std::set<std::string> seen_;
};

class ConnectionView : public LiveView {
 public:
  ConnectionView(std::vector<std::string> header, bool interactive, ViewOutput out, Relink relink = {})
      : LiveView(std::move(header), interactive, std::move(out), std::move(relink)) {}

 protected:
  const char* method() const override { return "tunnel.tcp-stats"; }
  void show(client::Client& c, const std::string& projectId, const boost::json::value& answer) override;

 private:
  std::int64_t lastActive_ = -1;
  std::int64_t lastTotal_ = -1;
};

}  // namespace wendrift::cli::quick
