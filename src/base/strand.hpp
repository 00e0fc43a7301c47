#pragma once
// Strands made for a connection of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace wendrift::async {

// A strand on the executor under ex when ex is a strand itself: a strand made
// on a strand queues each of its handlers twice, once in each.
inline boost::asio::strand<boost::asio::any_io_executor> ownStrand(const boost::asio::any_io_executor& ex) {
  if (const auto* outer = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return boost::asio::make_strand(outer->get_inner_executor());
  return boost::asio::make_strand(ex);
}

}  // namespace wendrift::async
