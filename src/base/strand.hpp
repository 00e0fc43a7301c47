#pragma once
// The executor a connection of its own runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "base/one_thread_loop.hpp"

namespace wendrift::async {

// On a one-thread loop the loop itself: a strand there only adds a queue and
// an allocation to each handler. Elsewhere a strand of its own, made on the
// executor under ex when ex is a strand: a strand on a strand queues each
// handler twice.
inline boost::asio::any_io_executor ownSerialExecutor(const boost::asio::any_io_executor& ex) {
  const auto* outer = ex.target<boost::asio::strand<boost::asio::any_io_executor>>();
  boost::asio::any_io_executor base = outer ? outer->get_inner_executor() : ex;
  if (runsOnOneThread(base)) return base;
  return boost::asio::make_strand(base);
}

}  // namespace wendrift::async
