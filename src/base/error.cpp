/*
 * Builds errors whose text is joined at the moment of wrapping, while the cause stays reachable
 * beside it as a chain of shared pointers. Wrapping goes through wrapping(), which turns the cause
 * into an Error with asError, so an exception of another type survives only as its text. is and
 * codeOf start at the outermost error and follow cause() until it is null.
 */
#include "base/error.hpp"

#include <cstring>

#include "base/strings.hpp"

namespace wendrift {

Error::Error(std::string message) : message_(std::move(message)) {}

// Only the address is kept, so the sentinel must outlive the errors made from it, as a
// namespace-scope constant does.
Error::Error(const Sentinel& sentinel) : message_(sentinel.text), sentinel_(&sentinel) {}

Error::Error(const Sentinel& sentinel, std::string message)
    : message_(std::move(message)), sentinel_(&sentinel) {}

Error Error::coded(std::string code, std::string message) {
  Error e(std::move(message));
  e.code_ = std::move(code);
  return e;
}

Error Error::wrap(std::string_view context, const std::exception& cause) {
  return wrapping(fmt::format("{}: {}", context, cause.what()), cause);
}

Error Error::wrap(std::string_view context, std::exception_ptr cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return wrap(context, e);
  } catch (...) {
    return Error(fmt::format("{}: unknown error", context));
  }
}

Error Error::wrapping(std::string message, const std::exception& cause) {
  Error e(std::move(message));
  // The cause is copied because the caught exception may end with its catch block. The copy shares
  // its own cause, so deeper layers are not duplicated.
  e.cause_ = std::make_shared<const Error>(asError(cause));
  return e;
}

Error Error::wrapping(const Sentinel& sentinel, std::string message, const std::exception& cause) {
  Error e = wrapping(std::move(message), cause);
  // Set on this level only; the cause keeps its own sentinel, so is() can match either.
  e.sentinel_ = &sentinel;
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, lowerFirst(std::strerror(err))));
}

Error Error::fromErrno(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, lowerFirst(std::strerror(err))));
}

Error asError(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

Error asError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return asError(ex);
  } catch (...) {
    return Error("unknown error");
  }
}

bool is(const std::exception& e, const Sentinel& sentinel) {
  auto* err = dynamic_cast<const Error*>(&e);
  while (err) {
    if (err->sentinel() == &sentinel) return true;
    err = err->cause().get();
  }
  return false;
}

bool is(std::exception_ptr e, const Sentinel& sentinel) {
  // Rethrowing a null pointer is undefined, so no error is answered as no match.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is(ex, sentinel);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> codeOf(const std::exception& e) {
  auto* err = dynamic_cast<const Error*>(&e);
  while (err) {
    if (err->code()) return err->code();
    err = err->cause().get();
  }
  return std::nullopt;
}

}  // namespace wendrift
