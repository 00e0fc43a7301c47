#include "base/tls_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace wendrift {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


// SSL_get_error reads the thread's error queue, which must hold nothing
// from before; clearing an empty one walks all its slots, a look does not.
void clearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// The one BIO of each SSL object: reads take the socket's bytes that the
// TlsSocket holds, writes append to its sealed records.
struct TlsSocket::Bio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wendrift TLS socket");
      BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t n, std::size_t* written) {
        static_cast<TlsSocket*>(BIO_get_data(b))->pending_.append(data, n);
        *written = n;
        return 1;
      });
      BIO_meth_set_read_ex(m, [](BIO* b, char* data, std::size_t n, std::size_t* read) {
        auto* s = static_cast<TlsSocket*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        const std::size_t k = std::min(n, s->inEnd_ - s->inPos_);
        *read = k;
        if (k == 0) {
          BIO_set_retry_read(b);
          return 0;
        }
        std::memcpy(data, s->in_.get() + s->inPos_, k);
        s->inPos_ += k;
        return 1;
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }
};

TlsSocket::TlsSocket(TcpSocket socket, asio::ssl::context& ctx, std::size_t readSize)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())), readSize_(readSize) {
  if (!ssl_) throw boost::system::system_error(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  BIO* bio = BIO_new(Bio::method());
  BIO_set_data(bio, this);
  // One BIO both ways: the SSL object takes over its one reference.
  SSL_set_bio(ssl_, bio, bio);
  // Records are taken from memory in one piece rather than header first.
  SSL_set_read_ahead(ssl_, 1);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::verifyHost(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec)
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  else
    SSL_set1_host(ssl_, host.c_str());
}

bool TlsSocket::hasBufferedInput() const { return inPos_ < inEnd_ || SSL_has_pending(ssl_) == 1; }

std::string& TlsSocket::joinBuffer() {
  thread_local std::string joined;
  return joined;
}

error_code TlsSocket::sslError(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  error_code ec;
  if (kind == SSL_ERROR_ZERO_RETURN)
    ec = asio::error::eof;
  else if (unsigned long e = ERR_get_error())
    ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
  else
    ec = asio::ssl::error::stream_truncated;
  ERR_clear_error();
  return ec;
}

asio::mutable_buffer TlsSocket::inputRoom() {
  if (!in_) in_ = std::make_unique<char[]>(readSize_);
  if (inPos_ == inEnd_) inPos_ = inEnd_ = 0;
  if (inEnd_ == readSize_) {
    std::memmove(in_.get(), in_.get() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  return asio::buffer(in_.get() + inEnd_, readSize_ - inEnd_);
}

async::Task<error_code> TlsSocket::handshake(asio::ssl::stream_base::handshake_type type, asio::const_buffer received) {
  if (received.size() > 0) {
    auto room = inputRoom();
    if (received.size() > room.size()) co_return asio::error::message_size;
    std::memcpy(room.data(), received.data(), received.size());
    inEnd_ += received.size();
  }
  if (type == asio::ssl::stream_base::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const bool wantRead = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    error_code failure = r == 1 || wantRead ? error_code() : sslError(r);
    if (!pending_.empty()) {
      sending_.swap(pending_);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), asio::as_tuple(asio::use_awaitable));
      sending_.clear();
      if (ec && !failure) failure = ec;
    }
    if (failure || r == 1) co_return failure;
    auto [ec, n] = co_await socket_.async_read_some(inputRoom(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    inEnd_ += n;
  }
}

// Without bytes taken from the socket and not yet opened, OpenSSL could
// only say that it wants the socket read, through the error queue.
bool TlsSocket::openInto(asio::mutable_buffer b, std::size_t& n, error_code& ec) {
  auto* dst = static_cast<char*>(b.data());
  if (n < b.size() && hasBufferedInput()) clearStaleErrors();
  while (n < b.size() && hasBufferedInput()) {
    std::size_t k = 0;
    const int r = SSL_read_ex(ssl_, dst + n, b.size() - n, &k);
    if (r == 1) {
      n += k;
      continue;
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) break;
    ec = sslError(r);
    return true;
  }
  return n > 0 || b.size() == 0;
}

// What opening records sealed (an alert, an answer to a key update) goes
// out at once when no write is under way, else with that write; what the
// socket cannot take now goes with the next write.
void TlsSocket::endOpen() {
  if (pending_.empty() || !sending_.empty()) return;
  error_code reportedByTheNextOperation;
  pending_.erase(0, socket_.writeNow(asio::buffer(pending_), reportedByTheNextOperation));
}

error_code TlsSocket::sealBytes(asio::const_buffer b) {
  if (b.size() == 0) return {};
  clearStaleErrors();
  std::size_t n = 0;
  const int r = SSL_write_ex(ssl_, b.data(), b.size(), &n);
  if (r != 1) return sslError(r);
  return {};
}

void TlsSocket::takePendingWhenSent() {
  if (sent_ != sending_.size()) return;
  sending_.clear();
  sending_.swap(pending_);
  sent_ = 0;
}

void TlsSocket::sendNow(error_code& ec) {
  takePendingWhenSent();
  sent_ += socket_.writeNow(asio::buffer(sending_) + sent_, ec);
  if (!ec && sent_ == sending_.size()) sendDone();
}

void TlsSocket::sendDone() {
  sending_.clear();
  sent_ = 0;
  // Room for two reads' worth stays: a kept-alive proxy connection keeps
  // one small answer's, a bulk stream what it writes at a time.
  if (sending_.capacity() > 2 * readSize_) std::string().swap(sending_);
}

}  // namespace wendrift
