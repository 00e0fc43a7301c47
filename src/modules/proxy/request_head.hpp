#pragma once
// What the proxy accepts as a request head, and the short answers it gives
// to one it refuses before closing the connection.

#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>

namespace wendrift::modules::proxy {

// The status for a head that failed to parse: 431 for one over the limit,
// 400 for a malformed one, 0 when the client just went away.
unsigned headErrorStatus(const boost::beast::error_code& ec);

// Checks what the parser lets through and rewrites an absolute-form target
// to the origin form, its authority becoming the Host. 0 when the head is
// fine, else the status to refuse it with.
unsigned checkHead(boost::beast::http::request_header<>& head);

// A complete answer with the status and "Connection: close".
std::string refusal(unsigned status);

// Whether the bytes read so far hold a whole request line.
bool requestLineArrived(const boost::beast::flat_buffer& buf);

}  // namespace wendrift::modules::proxy
