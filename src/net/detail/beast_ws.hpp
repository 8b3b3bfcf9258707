// Beast-level pieces shared by net's own .cpp files; never include from a header
// outside src/net (it pulls in Boost.Beast).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "net/websocket.hpp"

namespace pontis::net::detail {

// Opens a socket or acceptor with close-on-exec set from the start: Asio's own
// open() leaves it off, and a child started meanwhile would inherit it.
template <class Socket>
boost::system::error_code openCloexec(Socket& s, const boost::asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Completes the server side of the opening handshake on an accepted socket
// whose upgrade request was already read.
core::Result<std::unique_ptr<WebSocket>> acceptWebsocket(
    boost::asio::ip::tcp::socket::native_handle_type fd,
    const boost::beast::http::request<boost::beast::http::string_body>& req, const WsOptions& opts);

}  // namespace pontis::net::detail
