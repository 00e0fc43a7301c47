#pragma once
// The one failure type of the code base: a message exactly as the caller sees
// it, an optional machine code, an optional sentinel identity and the cause.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wendrift {

// A fixed error of a package ("Project not found"). Identity is the object's
// address, so two sentinels with equal texts stay distinct.
struct Sentinel {
  std::string_view text;
};

// Typed data an error carries for callers that must look inside it (an
// RPC error's code, an HTTP status). Found through any wrapping.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // An error that is the sentinel itself.
  explicit Error(const Sentinel& sentinel);
  // A sentinel error whose text says more than the sentinel's own.
  Error(const Sentinel& sentinel, std::string message);

  // CodedError: the text is the message alone; the code reaches clients.
  static Error coded(std::string code, std::string message);

  // "<context>: <cause>" keeping the cause reachable (Go's %w).
  static Error wrap(std::string_view context, const std::exception& cause);
  static Error wrap(std::string_view context, std::exception_ptr cause);
  // A whole message of the caller's own shape that wraps a cause.
  static Error wrapping(std::string message, const std::exception& cause);
  // Go's "%w: %w": a message that tests as the sentinel and keeps the cause.
  static Error wrapping(const Sentinel& sentinel, std::string message, const std::exception& cause);

  // The platform's error for a failed call, in the lower-case form
  // "<op> <path>: <reason>" ("mkdir /x: permission denied").
  static Error fromErrno(std::string_view op, std::string_view path, int err);
  static Error fromErrno(std::string_view op, int err);

  Error withDetail(std::shared_ptr<const ErrorDetail> detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }
  const std::shared_ptr<const ErrorDetail>& detail() const noexcept { return detail_; }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const Sentinel* sentinel() const noexcept { return sentinel_; }
  const std::optional<std::string>& code() const noexcept { return code_; }
  std::shared_ptr<const Error> cause() const noexcept { return cause_; }

 private:
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  std::optional<std::string> code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// Any exception seen as an Error: an Error as itself, any other by its text.
Error asError(const std::exception& e);
Error asError(std::exception_ptr e);

// True when the error or any error it wraps is the sentinel.
bool is(const std::exception& e, const Sentinel& sentinel);
bool is(std::exception_ptr e, const Sentinel& sentinel);

// The machine code of the first coded error in the chain.
std::optional<std::string> codeOf(const std::exception& e);

// The first detail of type T in the chain, or null.
template <class T>
const T* findDetail(const std::exception& e) {
  auto* err = dynamic_cast<const Error*>(&e);
  while (err) {
    if (auto* d = dynamic_cast<const T*>(err->detail().get())) return d;
    err = err->cause().get();
  }
  return nullptr;
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

namespace errors {
inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};
}  // namespace errors

}  // namespace wendrift
