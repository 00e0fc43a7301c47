/*
 * Keeps one connection to an edge server alive: it dials, presents the credential, registers the
 * tunnels in its table, reads control messages until the connection fails, and starts over after a
 * backoff. start() spawns runLoop(), and control passes down through loop(), attempt() and
 * serve(), which spawns the accept and ping loops and then stays in controlReader(). The tunnel
 * table outlives each transport, so a tunnel added while disconnected is registered by the next
 * session. The table, the current transport and codec, and the stop flag are shared under mu_,
 * which is released before a co_await or a callback to the owner. stop() is final: it lets begun
 * sends finish, deregisters the URLs, waits for the answers within a time limit, and closes.
 */
#include "modules/tunnel/connection/edge_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/spawn.hpp"
#include "base/strand.hpp"
#include "modules/tunnel/backend/classify.hpp"
#include "modules/tunnel/wire/control_codec.hpp"
#include "modules/tunnel/wire/messages.hpp"

namespace wendrift::tunnel::connection {

namespace asio = boost::asio;

EdgeConnection::EdgeConnection(asio::any_io_executor ex, EdgeServer edge, std::string accountKey,
                               std::string clientVersion, bool devMode,
                               std::shared_ptr<forwarder::Forwarder> forwarder, Dialers dialers, Logger log,
                               std::shared_ptr<Transport> preDialled, EdgeConnectionOptions opts)
    : ex_(std::move(ex)),
      edge_(std::move(edge)),
      credential_(std::move(accountKey)),
      clientVersion_(std::move(clientVersion)),
      devMode_(devMode),
      forwarder_(std::move(forwarder)),
      dialers_(std::move(dialers)),
      log_(log.with("edge", edge_.host)),
      opts_(opts),
      initialTransport_(std::move(preDialled)),
      backoff_(opts.backoff) {
  // ctx_ hangs on no caller's context: it ends through cancel_, which stop(), a refused credential
  // and a broken loop call. The dial timeouts derive from it, so ending it also ends a dial in
  // progress.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// The object must already be owned by a shared_ptr, or shared_from_this() throws. The pointer
// handed to runLoop() keeps the object alive while the loop runs.
void EdgeConnection::start() { async::spawn(asio::make_strand(ex_), "edge connection", runLoop(shared_from_this()), log_); }

// Does not wait for the goodbye: farewell() and closeDeadline() run on their own, and whichever
// reaches finishClose() first closes the transport. A repeated call returns at stopped_.
void EdgeConnection::stop() {
  // Cancelled first, so the attempt that the close ends knows it was stopped, and a stream
  // accepted meanwhile sees the stop before it could see the emptied table.
  cancel_();
  std::vector<std::string> urls;
  std::shared_ptr<Transport> t;
  Codec codec;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // A deregister message names its tunnel by URL, so an entry that has none yet cannot be sent
    // one.
    for (const auto& [key, e] : tunnels_)
      if (!e.tunnelUrl.empty()) urls.push_back(e.tunnelUrl);
    tunnels_.clear();
    t = transport_;
    codec = codec_;
    // Counted under the lock and given back once, by finishClose(), which both ways out with a
    // transport lead to.
    if (t) closing_.add();
  }
  if (!t) return;
  // A transport without a codec is still in the handshake of serve(). No tunnel was registered
  // over it, so there is nothing to take back and it can close at once.
  if (!codec) {
    finishClose(t);
    return;
  }
  // The edge forgets the tunnels with the connection in the end; telling it
  // first means no URL outlives us there, whatever it does with the close.
  auto [deadline, endDeadline] = Context::withCancel(Context::background());
  // The deadline comes from the background context because ctx_ is already cancelled here and
  // would end the sleep at once. It is stored before the spawns, since finishClose() calls it from
  // either coroutine.
  endCloseDeadline_ = endDeadline;
  auto self = shared_from_this();
  async::spawn(asio::make_strand(ex_), "edge close deadline", closeDeadline(self, t, deadline), log_);
  async::spawn(asio::make_strand(ex_), "edge farewell", farewell(self, codec, t, std::move(urls)), log_);
}

Task<void> EdgeConnection::farewell(std::shared_ptr<EdgeConnection> self, Codec codec, std::shared_ptr<Transport> t,
                                    std::vector<std::string> urls) {
  // Register sends that began before the stop hold a count in sends_. Waiting for them keeps a
  // register from following the deregister of the same tunnel. The wait can end because keep() and
  // beginSend() refuse new sends once stopped_ is set.
  co_await self->sends_.wait();
  for (const auto& url : urls) {
    auto sent = co_await async::attempt(self->sendDeregister(codec, url));
    // One failed send means the control stream is of no more use, so the remaining URLs are
    // skipped. sendDeregister() has already taken back the answer it expected for the failed one.
    if (!sent) break;
  }
  // A written message may still sit in the transport's buffers: only the
  // edge's answers say the deregistrations arrived.
  co_await self->answers_.wait();
  self->finishClose(t);
}

Task<void> EdgeConnection::closeDeadline(std::shared_ptr<EdgeConnection> self, std::shared_ptr<Transport> t,
                                         Context ctx) {
  // The sleep succeeds only when the whole closeTimeout has passed. If farewell() finishes first,
  // finishClose() cancels the context, the sleep fails, no warning is logged and the second
  // finishClose() does nothing.
  auto slept = co_await async::attempt(async::sleep(ctx, self->opts_.closeTimeout));
  if (slept) self->log_.warn("edge took too long to take the deregistrations; closing");
  self->finishClose(t);
}

// Reached by both farewell() and closeDeadline(). The exchange lets the first caller through
// (false becomes true) and turns the other away, so closing_ is counted down once.
void EdgeConnection::finishClose(const std::shared_ptr<Transport>& t) {
  if (closeDone_.exchange(true)) return;
  t->close();
  // When the deadline closes the transport, farewell() may still be waiting for answers; this
  // wakes it so that its coroutine can end.
  releaseAnswers();
  endCloseDeadline_();
  // Comes last, so whoever waits on closing_ finds the transport closed.
  closing_.done();
}

// Gives copies, so callers can await and call the owner without holding mu_. A copy may be stale
// by the time it is used, which is why serve() asks beginSend() whether the tunnel is still in the
// table.
std::vector<TunnelEntry> EdgeConnection::entries() const {
  std::lock_guard lk(mu_);
  std::vector<TunnelEntry> out;
  for (const auto& [key, e] : tunnels_) out.push_back(e);
  return out;
}

template <class F>
void EdgeConnection::guarded(const char* callback, F&& call) const {
  // A failing receiver must not end the loop that serves every other tunnel.
  try {
    call();
  } catch (const std::exception& e) {
    log_.error("edge connection callback failed", {{"callback", callback}, {"error", e.what()}});
  } catch (...) {
    log_.error("edge connection callback failed", {{"callback", callback}, {"error", "unknown exception"}});
  }
}

// Fields that a caller leaves out of the StateReport keep that type's defaults, so a report with
// only ref and url is a plain loss of connection.
void EdgeConnection::report(const StateReport& r) const {
  if (!onStateChange) return;
  guarded("state change", [&] {
    onStateChange(r.ref, r.url, r.connected, r.message, r.code, r.fatal, r.linkUrl, r.linkLabel);
  });
}

// Changes the entry in the table only. Copies already taken by entries() or handed to a forwarded
// stream keep the old ref; an unknown key is ignored.
void EdgeConnection::updateRef(const std::string& key, const EndpointRef& ref) {
  std::lock_guard lk(mu_);
  if (auto it = tunnels_.find(key); it != tunnels_.end()) it->second.ref = ref;
}

// Outermost frame of the connection: nothing loop() throws gets past it. It tells a wanted end
// from a fault by ctx_, which stop() and a refused credential have cancelled by the time loop()
// returns.
Task<void> EdgeConnection::runLoop(std::shared_ptr<EdgeConnection> self) {
  std::optional<std::string> broken;
  try {
    co_await self->loop();
  } catch (const std::exception& e) {
    broken = e.what();
  } catch (...) {
    broken = "unknown exception";
  }
  if (self->ctx_.done()) co_return;
  // Ended by a fault rather than by stop() or a refused key: say so, so the
  // owner replaces this connection instead of handing it more tunnels.
  self->log_.error("edge connection loop ended", {{"error", broken.value_or("")}});
  // Cancelled before the owner hears of it, so work that still depends on ctx_ is told to end by
  // the time onEnded runs.
  self->cancel_();
  if (self->onEnded) self->guarded("ended", [&] { self->onEnded(); });
}

// One round tells the owner that each tunnel is connecting, runs an attempt, reports the tunnels
// still kept as disconnected, and sleeps. Exceptions derived from std::exception lead to another
// round; a throw of another type leaves for runLoop() and ends the connection.
Task<void> EdgeConnection::loop() {
  auto self = shared_from_this();
  while (!self->ctx_.done()) {
    for (const auto& e : self->entries())
      if (self->onConnecting) self->guarded("connecting", [&] { self->onConnecting(e.ref, e.tunnelUrl); });
    std::optional<std::string> failure;
    try {
      co_await self->attempt();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure && !self->ctx_.done()) self->log_.warn("edge connection failed", {{"error", *failure}});
    // A refused credential also ends here: serve() has cancelled ctx_ and reported the tunnels
    // itself, so they get no second report and no retry.
    if (self->ctx_.done()) co_return;
    // The table is read again after the attempt, so tunnels that were rejected, force closed or
    // deregistered during it are not reported once more.
    for (const auto& e : self->entries()) self->report({.ref = e.ref, .url = e.tunnelUrl});
    Backoff::Duration delay;
    {
      std::lock_guard lk(self->mu_);
      // serve() resets the backoff once the edge accepts the credential, so a session that got
      // that far starts the delays afresh.
      delay = self->backoff_.next();
    }
    self->log_.debug("reconnecting after backoff", {{"delay", delay}});
    bool ended = false;
    try {
      co_await async::sleep(self->ctx_, delay);
    } catch (const std::exception&) {
      // The sleep throws when ctx_ is cancelled, which is how a stop cuts the backoff short.
      ended = true;
    }
    if (ended) co_return;
  }
}

namespace {

// op on loop when there is one (a single thread, where the dialers make the
// transport's strand), else on the caller's strand. A dial ends by its own
// context. Not a coroutine: g++ 12 destroys the temporaries of a co_await
// expression that holds the initiation twice.
Task<std::shared_ptr<Transport>> onLoop(const std::optional<asio::any_io_executor>& loop,
                                        Task<std::shared_ptr<Transport>> op) {
  // The reference is read before this returns, so loop need not outlive the call, as it would if a
  // coroutine read it after suspending.
  if (!loop) return op;
  return async::runOn(*loop, std::move(op));
}

}  // namespace

// Tries QUIC, then SSH if there is a dialer for it, each under its own timeout. With limits of 5 s
// and 10 s, a dial that hangs on both fails after about 15 s. When both fail, the error thrown
// carries the SSH failure and the QUIC one appears only in the debug log.
Task<std::shared_ptr<Transport>> EdgeConnection::dial(std::optional<asio::any_io_executor> loop) {
  std::string address = edge_.address();
  std::shared_ptr<Transport> t;
  std::exception_ptr failure;
  {
    auto [qctx, qcancel] = Context::withTimeout(ctx_, opts_.quicTimeout);
    try {
      auto dialled = co_await async::withContext(qctx, onLoop(loop, dialers_.quic(qctx, address, credential_, devMode_)));
      t = dialled;
    } catch (const std::exception& e) {
      failure = std::current_exception();
      log_.debug("QUIC dial failed, falling back to SSH", {{"error", e.what()}});
    }
    // Ends the QUIC context on success and failure alike, before SSH starts with a fresh time
    // limit.
    qcancel();
  }
  if (t) co_return t;
  if (!dialers_.ssh) throw Error::wrap("All transports failed", failure);
  auto [sctx, scancel] = Context::withTimeout(ctx_, opts_.sshTimeout);
  try {
    auto dialled = co_await async::withContext(sctx, onLoop(loop, dialers_.ssh(sctx, address, credential_, devMode_)));
    t = dialled;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  scancel();
  if (!t) throw Error::wrap("All transports failed", failure);
  co_return t;
}

// Every attempt that got a transport ends here. With codec_ empty, keep() only stores new tunnels,
// and the next serve() registers them.
void EdgeConnection::endAttempt(const std::shared_ptr<Transport>& t) {
  t->close();
  {
    std::lock_guard lk(mu_);
    // Clears the shared pointers only if they still belong to this attempt.
    if (transport_ == t) {
      transport_.reset();
      codec_.reset();
    }
  }
  // No answer comes on a closed transport.
  releaseAnswers();
}

// Must run before the message is sent, since the answer may be read before the send returns.
// Answers are counted per URL: two deregistrations of one URL make 2, the first answer leaves 1,
// and the second removes the URL.
void EdgeConnection::expectAnswer(const std::string& url) {
  std::lock_guard lk(mu_);
  ++unanswered_[url];
  answers_.add();
}

// Counts down answers_ only for an answer that was expected, so the counter stays equal to the sum
// over unanswered_. An unasked or late answer finds no URL and gives false.
bool EdgeConnection::takeAnswer(const std::string& url) {
  std::lock_guard lk(mu_);
  auto it = unanswered_.find(url);
  if (it == unanswered_.end()) return false;
  if (--it->second == 0) unanswered_.erase(it);
  answers_.done();
  return true;
}

// Gives up on the outstanding answers: with 2 for one URL and 1 for another, done() is called
// three times. The table is cleared under the same lock, so a later takeAnswer() cannot count them
// down again.
void EdgeConnection::releaseAnswers() {
  std::lock_guard lk(mu_);
  for (const auto& [url, n] : unanswered_)
    for (int i = 0; i < n; ++i) answers_.done();
  unanswered_.clear();
}

// Carries one transport from dial to teardown. The failure of serve() is held until endAttempt()
// has run, then passed on to loop().
Task<void> EdgeConnection::attempt() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lk(mu_);
    // The pre-dialled transport serves the first attempt only; later ones find the pointer empty
    // and dial.
    t = std::move(initialTransport_);
    initialTransport_.reset();
  }
  // Set anew for each attempt. A pre-dialled transport stays on ex_, while a dialled one may get a
  // data loop, and serve() compares the two to choose where streams run.
  streamLoop_ = ex_;
  if (t) {
    log_.debug("using pre-connected transport from race", {{"transport", t->type()}});
  } else {
    std::optional<asio::any_io_executor> loop;
    if (opts_.dataLoop) loop = opts_.dataLoop();
    if (loop) streamLoop_ = *loop;
    auto dialled = co_await dial(std::move(loop));
    t = dialled;
  }
  {
    std::lock_guard lk(mu_);
    transport_ = t;
  }
  // A stop() that ran before the transport was stored could not close it.
  if (ctx_.done()) {
    endAttempt(t);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await serve(t, nullptr);
  } catch (...) {
    failure = std::current_exception();
  }
  endAttempt(t);
  if (failure) std::rethrow_exception(failure);
}

namespace {

// Runs op; a failure becomes "<context>: <cause>".
template <class T>
Task<T> step(const char* context, Task<T> op) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return;
    } else {
      T value = co_await std::move(op);
      co_return value;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  throw Error::wrap(context, failure);
}

}  // namespace

// Does the handshake, registers the tunnels, then stays in the control reader for the rest of the
// session. It returns normally only on a stop; every other end is thrown. codec_ is published only
// after the "ok", so no tunnel message can get in between the connect request and its response.
Task<void> EdgeConnection::serve(std::shared_ptr<Transport> t, Codec) {
  log_.info("connected to edge", {{"transport", t->type()}, {"remote_addr", t->remoteAddr()}});
  auto open = async::withContext(ctx_, t->openStream(ctx_));
  auto stream = co_await step("Opening control stream", std::move(open));
  auto codec = std::make_shared<wire::ControlCodec>(stream);
  wire::ConnectRequest hello{1, credential_, clientVersion_, "linux"};
  auto helloEnvelope = wire::newEnvelope(wire::msg::kConnect, wire::kConnectRequestId, hello);
  auto send = codec->send(std::move(helloEnvelope));
  co_await step("Sending connect request", std::move(send));
  auto receive = async::withContext(ctx_, codec->receive());
  auto answer = co_await step("Receiving connect response", std::move(receive));
  wire::ConnectResponse response;
  try {
    response = wire::decodePayload<wire::ConnectResponse>(answer);
  } catch (const std::exception& e) {
    throw Error::wrap("Decoding connect response", e);
  }

  if (response.status != "ok") {
    log_.error("edge rejected credential", {{"transport", t->type()}, {"error", response.error}});
    for (const auto& e : entries()) report({.ref = e.ref, .url = e.tunnelUrl, .message = response.error, .code = "auth_failed"});
    // Cancelled before the throw, so loop() does not retry with a credential the edge has refused
    // and runLoop() does not take the end for a fault.
    cancel_();
    throw Error("Authentication rejected: " + response.error);
  }

  log_.info("authenticated");
  bool reconnect;
  {
    std::lock_guard lk(mu_);
    codec_ = codec;
    backoff_.reset();
    // False in the first session, when the OTP that came with each tunnel is sent as it is, and
    // true in later ones, which ask for a new OTP first.
    reconnect = hasConnected_;
    hasConnected_ = true;
  }
  auto list = entries();
  for (auto& entry : list) {
    if (reconnect && refreshOtp) {
      std::exception_ptr failure;
      try {
        auto otp = co_await refreshOtp(ctx_, entry.tunnelUrl, entry.protocol);
        // The copy is what this session sends; the table keeps the new OTP as well. The key is
        // looked up again because the tunnel may have been deregistered during the await.
        entry.otp = otp;
        std::lock_guard lk(mu_);
        if (auto it = tunnels_.find(entry.key); it != tunnels_.end()) it->second.otp = otp;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        BackendErrorClass cls;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log_.warn("failed to refresh OTP", {{"tunnel_url", entry.tunnelUrl}, {"error", e.what()}});
          cls = classifyBackendError(e);
        }
        // A fatal refusal removes the tunnel, so later sessions do not register it either. After
        // any other refresh failure the register still goes out, with the OTP the entry already
        // had.
        if (cls.fatal) {
          {
            std::lock_guard lk(mu_);
            tunnels_.erase(entry.key);
          }
          report({.ref = entry.ref, .url = entry.tunnelUrl, .message = cls.message, .code = cls.code, .fatal = true});
          continue;
        }
      }
    }
    // Deregistered or stopped meanwhile: sending it now would outlive that.
    Codec current = beginSend(entry.key);
    if (!current) continue;
    auto sent = co_await async::attempt(sendRegister(current, entry));
    // Gives back the count from beginSend() whether or not the send worked; a count left over
    // would hold up farewell() until the close deadline.
    endSend();
    // A failed send does not remove the tunnel, so the next session registers it again.
    if (!sent) report({.ref = entry.ref, .url = entry.tunnelUrl, .message = sent.error().message(), .code = "send_failed"});
  }
  auto self = shared_from_this();
  bool onDataLoop = streamLoop_ != ex_;
  // Neither spawned loop is awaited; each holds this session's transport or codec and returns at
  // its first failure. Answers to the registers above are handled only once controlReader() runs.
  async::spawn(async::ownSerialExecutor(streamLoop_), "stream accept", acceptLoop(self, t, onDataLoop), self->log_);
  async::spawn(asio::make_strand(ex_), "edge ping", pingLoop(self, codec), self->log_);
  co_await controlReader(codec);
}

Task<void> EdgeConnection::sendRegister(Codec codec, TunnelEntry entry) {
  wire::TunnelRegisterRequest req{entry.otp, "", entry.tunnelUrl};
  // The request id carries the table key. The handlers for registered and rejected tunnels recover
  // the key from it, so they find the entry even when it had no URL yet.
  auto envelope = wire::newEnvelope(wire::msg::kTunnelRegister, wire::registerRequestId(entry.key), req);
  std::exception_ptr failure;
  try {
    co_await codec->send(std::move(envelope));
  } catch (const std::exception& e) {
    log_.error("failed to send tunnel register", {{"tunnel_url", entry.tunnelUrl}, {"error", e.what()}});
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  log_.debug("sent tunnel register", {{"tunnel_url", entry.tunnelUrl}});
}

// Stores the tunnel, replacing one with the same key, and says whether to send it now. After a
// stop nothing is stored; without a session it is stored and null returned, and the next serve()
// registers it. A codec returned here comes with a count in sends_, which the caller must give
// back with endSend().
EdgeConnection::Codec EdgeConnection::keep(const std::string& key, TunnelEntry& entry) {
  entry.key = key;
  std::lock_guard lk(mu_);
  if (stopped_) return nullptr;
  tunnels_[key] = entry;
  if (codec_) sends_.add();
  return codec_;
}

// Like keep(), but for a tunnel that must already be in the table. The stop flag is checked and
// the send counted under one lock, so stop() either sees the send counted or has it refused.
EdgeConnection::Codec EdgeConnection::beginSend(const std::string& key) {
  std::lock_guard lk(mu_);
  if (stopped_ || !codec_ || !tunnels_.count(key)) return nullptr;
  sends_.add();
  return codec_;
}

// Waits for the send and throws its failure to the caller; the tunnel stays in the table even
// then. With no session it returns without an error, as registration is left to the next one.
Task<void> EdgeConnection::registerTunnel(std::string key, TunnelEntry entry) {
  Codec codec = keep(key, entry);
  if (!codec) co_return;
  auto sent = co_await async::attempt(sendRegister(codec, entry));
  endSend();
  sent.rethrow();
}

// The counterpart of registerTunnel() that does not wait: the send runs on its own strand, and a
// failure reaches the owner through a state report.
void EdgeConnection::addTunnel(std::string key, TunnelEntry entry) {
  Codec codec = keep(key, entry);
  if (codec) async::spawn(asio::make_strand(ex_), "control send", sendQueued(shared_from_this(), codec, std::move(entry)), log_);
}

Task<void> EdgeConnection::sendQueued(std::shared_ptr<EdgeConnection> self, Codec codec, TunnelEntry entry) {
  auto sent = co_await async::attempt(self->sendRegister(codec, entry));
  self->endSend();
  // After a stop the failure is expected and the owner is told nothing.
  if (!sent && !self->ctx_.done())
    self->report({.ref = entry.ref, .url = entry.tunnelUrl, .message = sent.error().message(), .code = "send_failed"});
}

Task<void> EdgeConnection::sendDeregister(Codec codec, std::string url) {
  auto envelope = wire::newEnvelope(wire::msg::kTunnelDeregister, wire::kDeregisterRequestId,
                                    wire::TunnelDeregisterRequest{url});
  expectAnswer(url);
  auto sent = co_await async::attempt(codec->send(std::move(envelope)));
  if (sent) co_return;
  // No answer will come to a message that was not sent, so the expectation is withdrawn; otherwise
  // farewell() would wait for it.
  takeAnswer(url);
  log_.debug("failed to send tunnel deregister", {{"tunnel_url", url}, {"error", sent.error().message()}});
  sent.rethrow();
}

// The entry goes first, so no later session registers it, even if the edge cannot be told now.
// Without a session or a URL there is nothing to send.
Task<void> EdgeConnection::deregisterTunnel(std::string key) {
  std::optional<TunnelEntry> entry;
  Codec codec;
  {
    std::lock_guard lk(mu_);
    if (auto it = tunnels_.find(key); it != tunnels_.end()) {
      entry = it->second;
      tunnels_.erase(it);
    }
    if (entry && codec_ && !entry->tunnelUrl.empty()) {
      codec = codec_;
      sends_.add();
    }
  }
  if (!codec) co_return;
  auto sent = co_await async::attempt(sendDeregister(codec, entry->tunnelUrl));
  endSend();
  // The edge may still hold the tunnel after a failed send. Closing the transport ends the
  // session, and the next one registers only what is left in the table.
  if (!sent) dropAttempt(codec);
}

// The codec identifies the session: if the send failed on an old one and a new one has taken its
// place, the pointers differ and the new transport is left open.
void EdgeConnection::dropAttempt(const Codec& codec) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lk(mu_);
    if (codec_ == codec) t = transport_;
  }
  if (t) t->close();
}

// Hands each stream to a forwarder coroutine without awaiting it, so a long stream does not hold
// up the next accept. An accept failure ends this loop only; the attempt itself ends through
// controlReader().
Task<void> EdgeConnection::acceptLoop(std::shared_ptr<EdgeConnection> self, std::shared_ptr<Transport> t,
                                      bool onDataLoop) {
  for (;;) {
    std::shared_ptr<Stream> stream;
    std::optional<std::string> failure;
    try {
      auto accepted = co_await t->acceptStream(self->ctx_);
      stream = accepted;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      if (!self->ctx_.done()) self->log_.debug("accept stream ended", {{"error", *failure}});
      co_return;
    }
    // Built afresh for each stream, so a stream works with the tunnels as they stood when it was
    // accepted, and later changes to the table do not reach it.
    forwarder::TunnelTargets targets;
    bool stopped = false;
    {
      std::lock_guard lk(self->mu_);
      // Read under the same lock as the table. stop() cancels before it empties the table, so a
      // table emptied by a stop is never mistaken for one without tunnels.
      stopped = self->ctx_.done();
      if (!stopped)
        for (const auto& [key, e] : self->tunnels_)
          targets[e.tunnelUrl] =
              forwarder::TunnelTarget{e.tunnelUrl, e.localTarget, e.ref, e.protocol, e.targetUrl, key};
    }
    // A stopped connection serves nothing, even a stream the edge opened just before.
    if (stopped) {
      stream->close();
      co_return;
    }
    // On a data loop, on the stream's own executor: its reads and writes then
    // complete in place. Elsewhere (several threads) a strand of its own, so
    // streams are served in parallel.
    asio::any_io_executor streamEx = stream->executor();
    if (!onDataLoop) streamEx = asio::make_strand(self->ex_);
    async::spawn(streamEx, "forward stream", self->forwarder_->forward(stream, std::move(targets), self->log_), self->log_);
  }
}

Task<void> EdgeConnection::pingLoop(std::shared_ptr<EdgeConnection> self, Codec codec) {
  auto start = SteadyClock::now();
  for (std::uint64_t n = 1;; ++n) {
    // Counted from the start rather than from the last ping, so slow sends do not shift the
    // schedule. With an interval of 10 s pings are due at 10, 20 and 30 s; if the first send ends
    // at 13 s, the next sleep is 7 s.
    auto due = start + n * self->opts_.pingInterval;
    bool ended = false;
    try {
      co_await async::sleep(self->ctx_, due - SteadyClock::now());
    } catch (const std::exception&) {
      ended = true;
    }
    if (ended) co_return;
    std::optional<std::string> failure;
    try {
      auto ping = wire::newEnvelope(wire::msg::kPing, wire::pingRequestId(n));
      co_await codec->send(std::move(ping));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      self->log_.debug("ping failed", {{"error", *failure}});
      // Ends only the pings; it neither closes the transport nor reports anything.
      co_return;
    }
  }
}

// Its end is the end of the session: a read failure after a stop returns quietly, any other is
// thrown so that loop() reconnects. Messages are dispatched one at a time, in the order received,
// so a slow callback delays the next read.
Task<void> EdgeConnection::controlReader(Codec codec) {
  for (;;) {
    wire::Envelope e;
    std::exception_ptr failure;
    try {
      e = co_await codec->receive();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (ctx_.done()) co_return;
      throw Error::wrap("Control read", failure);
    }
    dispatch(e);
  }
}

namespace {

// Decodes the payload, or logs the failure under msg and gives nullopt.
template <class T>
std::optional<T> decodeOrWarn(const wire::Envelope& e, const Logger& log, const char* msg) {
  try {
    return wire::decodePayload<T>(e);
  } catch (const std::exception& err) {
    log.warn(msg, {{"error", err.what()}});
    return std::nullopt;
  }
}

}  // namespace

// Searches by URL because the table is ordered by key, and takes the first match. The ref is
// copied before the erase, which destroys the entry it lives in.
std::optional<EndpointRef> EdgeConnection::refOfUrl(const std::string& url, bool forget) {
  std::lock_guard lk(mu_);
  for (auto it = tunnels_.begin(); it != tunnels_.end(); ++it) {
    if (it->second.tunnelUrl != url) continue;
    auto ref = it->second.ref;
    if (forget) tunnels_.erase(it);
    return ref;
  }
  return std::nullopt;
}

// One handler per control message the edge sends; a payload that does not
// decode is logged and dropped, never fatal to the connection.
void EdgeConnection::dispatch(const wire::Envelope& e) {
  namespace msg = wire::msg;
  using Handler = void (EdgeConnection::*)(const wire::Envelope&);
  struct Route {
    std::string_view type;
    Handler handle;
  };
  // Pong has no handler, but is listed so that it is not logged as an unknown type.
  static constexpr Route kRoutes[] = {
      {msg::kPong, nullptr},
      {msg::kError, &EdgeConnection::onEdgeError},
      {msg::kTunnelStatus, &EdgeConnection::onTunnelStatus},
      {msg::kTunnelRejected, &EdgeConnection::onTunnelRejected},
      {msg::kTunnelRegistered, &EdgeConnection::onTunnelRegistered},
      {msg::kTunnelForceClose, &EdgeConnection::onTunnelForceClose},
      {msg::kTunnelDeregistered, &EdgeConnection::onTunnelDeregistered},
  };
  for (const auto& route : kRoutes) {
    if (route.type != e.type) continue;
    if (route.handle) (this->*route.handle)(e);
    return;
  }
  log_.debug("unknown control message type", {{"type", e.type}});
}

void EdgeConnection::onEdgeError(const wire::Envelope& e) {
  if (auto m = decodeOrWarn<wire::ErrorMessage>(e, log_, "failed to decode error message"))
    log_.error("edge error", {{"code", m->code}, {"message", m->message}});
}

// The owner hears only of tunnels still in the table; a status for another URL is logged and goes
// no further.
void EdgeConnection::onTunnelStatus(const wire::Envelope& e) {
  auto m = decodeOrWarn<wire::TunnelStatusMessage>(e, log_, "failed to decode tunnel status");
  if (!m) return;
  log_.debug("tunnel status", {{"tunnel_url", m->tunnelUrl}, {"status", m->status}});
  auto ref = refOfUrl(m->tunnelUrl, false);
  if (ref && onStatusUpdate) guarded("status", [&] { onStatusUpdate(*ref, m->tunnelUrl, m->status, m->detail); });
}

void EdgeConnection::onTunnelRejected(const wire::Envelope& e) {
  auto m = decodeOrWarn<wire::TunnelRejectedResponse>(e, log_, "failed to decode tunnel rejected");
  if (!m) return;
  log_.warn("tunnel rejected by edge", {{"tunnel_url", m->tunnelUrl}, {"error", m->error}, {"code", m->code}});
  std::optional<TunnelEntry> entry;
  {
    std::lock_guard lk(mu_);
    // Found by key, as the rejected tunnel may have no URL. Removing it keeps later sessions from
    // registering it again, and a repeated rejection finds no entry and reports nothing.
    if (auto it = tunnels_.find(wire::tunnelKeyFromRequestId(e.requestId)); it != tunnels_.end()) {
      entry = it->second;
      tunnels_.erase(it);
    }
  }
  if (entry)
    report({.ref = entry->ref,
            .url = entry->tunnelUrl,
            .message = m->error,
            .code = m->code,
            .fatal = m->fatal,
            .linkUrl = m->linkUrl,
            .linkLabel = m->linkLabel});
}

void EdgeConnection::onTunnelRegistered(const wire::Envelope& e) {
  auto m = decodeOrWarn<wire::TunnelRegisteredResponse>(e, log_, "failed to decode tunnel registered");
  if (!m) return;
  log_.info("tunnel registered on edge", {{"tunnel_url", m->tunnelUrl}, {"protocol", m->protocol}});
  std::optional<EndpointRef> ref;
  {
    std::lock_guard lk(mu_);
    if (auto it = tunnels_.find(wire::tunnelKeyFromRequestId(e.requestId)); it != tunnels_.end()) {
      // The URL the edge answers with replaces the stored one. Streams, status messages,
      // deregistration and the next register all go by it from here on.
      it->second.tunnelUrl = m->tunnelUrl;
      ref = it->second.ref;
    }
  }
  // A tunnel deregistered while its register was under way is no longer in the table, so it is not
  // reported as connected.
  if (ref) report({.ref = *ref, .url = m->tunnelUrl, .connected = true});
}

void EdgeConnection::onTunnelForceClose(const wire::Envelope& e) {
  auto m = decodeOrWarn<wire::TunnelForceCloseMessage>(e, log_, "failed to decode force close");
  if (!m) return;
  log_.warn("tunnel force closed", {{"tunnel_url", m->tunnelUrl}, {"reason", m->reason}, {"code", m->code}});
  // Forgotten before the report, so the tunnel is not registered again after a reconnect. A URL
  // that is not in the table is only logged.
  auto ref = refOfUrl(m->tunnelUrl, true);
  if (ref) report({.ref = *ref, .url = m->tunnelUrl, .message = m->reason, .code = m->effectiveCode()});
}

void EdgeConnection::onTunnelDeregistered(const wire::Envelope& e) {
  auto m = decodeOrWarn<wire::TunnelDeregisteredResponse>(e, log_, "failed to decode tunnel deregistered");
  if (!m) return;
  log_.info("tunnel deregistered", {{"tunnel_url", m->tunnelUrl}});
  // Lets farewell() go on once the last expected answer is in. The table needs no change, as the
  // entry was removed before the deregister was sent.
  takeAnswer(m->tunnelUrl);
}

}  // namespace wendrift::tunnel::connection
