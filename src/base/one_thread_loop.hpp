#pragma once
// The mark of an io_context that one thread runs, never two at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace wendrift::async {

class OneThreadLoop : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit OneThreadLoop(boost::asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};

inline void markOneThread(boost::asio::execution_context& ctx) { boost::asio::make_service<OneThreadLoop>(ctx); }

// Whether what ex runs is serialised by its context alone.
inline bool runsOnOneThread(const boost::asio::any_io_executor& ex) {
  return boost::asio::has_service<OneThreadLoop>(
      boost::asio::query(ex, boost::asio::execution::context_as<boost::asio::execution_context&>));
}

}  // namespace wendrift::async
