#include "modules/tunnel/ssh/tls_stream.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace wendrift::tunnel::ssh {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Bytes taken from the socket per read: many records at once.
constexpr std::size_t kSocketRead = 256 * 1024;

}  // namespace

// The memory both BIOs of the SSL object work on: ciphertext read from the
// socket and not yet opened, and sealed records not yet written.
struct TlsStream::Pipe {
  bool alive = true;  // false once the stream is gone: late completions stop
  Bytes in;
  std::size_t inPos = 0, inEnd = 0;
  Bytes pending, sending;
  bool writing = false;
  Callback writeDone;
  std::size_t writeSize = 0;

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wendrift TLS pipe");
      BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t n, std::size_t* written) {
        auto* p = static_cast<Pipe*>(BIO_get_data(b));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        p->pending.insert(p->pending.end(), bytes, bytes + n);
        *written = n;
        return 1;
      });
      BIO_meth_set_read_ex(m, [](BIO* b, char* data, std::size_t n, std::size_t* read) {
        auto* p = static_cast<Pipe*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        const std::size_t k = std::min(n, p->inEnd - p->inPos);
        if (k == 0) {
          BIO_set_retry_read(b);
          *read = 0;
          return 0;
        }
        std::memcpy(data, p->in.data() + p->inPos, k);
        p->inPos += k;
        *read = k;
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

  // Room at the end of the input for one socket read.
  asio::mutable_buffer room() {
    if (inPos == inEnd) inPos = inEnd = 0;
    if (in.size() - inEnd < kSocketRead / 2 && inPos > 0) {
      std::memmove(in.data(), in.data() + inPos, inEnd - inPos);
      inEnd -= inPos;
      inPos = 0;
    }
    if (in.size() < inEnd + kSocketRead / 2) in.resize(inEnd + kSocketRead);
    return asio::buffer(in.data() + inEnd, in.size() - inEnd);
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())), pipe_(std::make_shared<Pipe>()) {
  if (!ssl_) throw boost::system::system_error(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  BIO* bio = BIO_new(Pipe::method());
  BIO_set_data(bio, pipe_.get());
  // One BIO both ways: the SSL object takes over its one reference.
  SSL_set_bio(ssl_, bio, bio);
}

TlsStream::~TlsStream() {
  pipe_->alive = false;
  SSL_free(ssl_);
}

void TlsStream::verifyHost(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec)
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  else
    SSL_set1_host(ssl_, host.c_str());
}

error_code TlsStream::sslError(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  error_code ec;
  if (kind == SSL_ERROR_ZERO_RETURN)
    ec = asio::error::eof;
  else if (unsigned long e = ERR_get_error())
    ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
  else
    ec = asio::ssl::error::unexpected_result;
  ERR_clear_error();
  return ec;
}

Task<void> TlsStream::handshake(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const bool wantRead = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    error_code failure = r == 1 || wantRead ? error_code() : sslError(r);
    // What the handshake wrote leaves first, an alert on failure too.
    if (!pipe_->pending.empty()) {
      Bytes out = std::move(pipe_->pending);
      pipe_->pending.clear();
      error_code ec;
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec && !failure) failure = ec;
    }
    if (failure) throw boost::system::system_error(failure);
    if (r == 1) co_return;
    error_code ec;
    std::size_t n = 0;
    std::tie(ec, n) = co_await socket_.async_read_some(pipe_->room(), asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    pipe_->inEnd += n;
  }
}

bool TlsStream::takePlain(asio::mutable_buffer buf, std::size_t& got, error_code& ec) {
  auto* dst = static_cast<char*>(buf.data());
  ERR_clear_error();
  while (got < buf.size()) {
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, dst + got, buf.size() - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return got > 0;
    ec = sslError(r);
    return true;
  }
  return true;
}

void TlsStream::asyncReadSome(asio::mutable_buffer buf, asio::any_io_executor ex, Callback cb) {
  std::size_t got = 0;
  error_code ec;
  const bool done = buf.size() == 0 || takePlain(buf, got, ec);
  // Opening records may answer the peer (a key update).
  if (!pipe_->pending.empty()) sendRecords(ex);
  if (done) {
    // Data first; a failure shows on the next read.
    if (got > 0) ec = {};
    asio::post(ex, [cb = std::move(cb), ec, got] { cb(ec, got); });
    return;
  }
  readSocket(buf, ex, std::move(cb));
}

void TlsStream::readSocket(asio::mutable_buffer buf, asio::any_io_executor ex, Callback cb) {
  socket_.async_read_some(pipe_->room(), asio::bind_executor(ex, [this, pipe = pipe_, buf, ex, cb = std::move(cb)](error_code ec, std::size_t n) mutable {
                            if (!pipe->alive) return cb(asio::error::operation_aborted, 0);
                            if (ec) return cb(ec, 0);
                            pipe_->inEnd += n;
                            std::size_t got = 0;
                            const bool done = takePlain(buf, got, ec);
                            if (!pipe_->pending.empty()) sendRecords(ex);
                            if (!done) return readSocket(buf, ex, std::move(cb));
                            cb(got > 0 ? error_code() : ec, got);
                          }));
}

void TlsStream::asyncWrite(asio::const_buffer buf, asio::any_io_executor ex, Callback cb) {
  if (buf.size() == 0) {
    asio::post(ex, [cb = std::move(cb)] { cb(error_code(), 0); });
    return;
  }
  ERR_clear_error();
  const auto* src = static_cast<const char*>(buf.data());
  std::size_t off = 0;
  while (off < buf.size()) {
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, src + off, buf.size() - off, &n);
    if (r != 1) {
      auto ec = sslError(r);
      asio::post(ex, [cb = std::move(cb), ec] { cb(ec, 0); });
      return;
    }
    off += n;
  }
  pipe_->writeDone = std::move(cb);
  pipe_->writeSize = buf.size();
  sendRecords(ex);
}

// Everything sealed so far goes out in one socket write; the write the
// caller waits for completes once its records are all out.
void TlsStream::sendRecords(asio::any_io_executor ex) {
  auto& p = *pipe_;
  if (p.writing) return;
  if (p.pending.empty()) {
    if (p.writeDone) {
      auto done = std::move(p.writeDone);
      p.writeDone = nullptr;
      done(error_code(), p.writeSize);
    }
    return;
  }
  p.sending.swap(p.pending);
  p.pending.clear();
  p.writing = true;
  asio::async_write(socket_, asio::buffer(p.sending), asio::bind_executor(ex, [this, pipe = pipe_, ex](error_code ec, std::size_t) {
                      auto& p = *pipe;
                      if (!p.alive) return;
                      p.writing = false;
                      p.sending.clear();
                      if (ec) {
                        if (p.writeDone) {
                          auto done = std::move(p.writeDone);
                          p.writeDone = nullptr;
                          done(ec, 0);
                        }
                        return;
                      }
                      sendRecords(ex);
                    }));
}

}  // namespace wendrift::tunnel::ssh
