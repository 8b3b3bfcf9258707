// Beast-level pieces shared by net's own .cpp files; never include from a header
// outside src/net (it pulls in Boost.Beast).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "net/websocket.hpp"

namespace pontis::net::detail {

// Completes the server side of the opening handshake on an accepted socket
// whose upgrade request was already read.
core::Result<std::unique_ptr<WebSocket>> accept_websocket(
    boost::asio::ip::tcp::socket::native_handle_type fd,
    const boost::beast::http::request<boost::beast::http::string_body>& req, const WsOptions& opts);

}  // namespace pontis::net::detail
