#pragma once
// The answers of "/device-assets/header-logo": serving, removal and upload.
#include "platform/http_server.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::web_server {

// GET and HEAD: the stored logo with its entity tag, 304 when If-None-Match names it.
boost::asio::awaitable<platform::http_server::Response> serve_header_logo(const platform::http_server::Request& req);
// DELETE: {"ok":true,"removed":...}.
boost::asio::awaitable<platform::http_server::Response> delete_header_logo();
// POST and PUT: the body is the new logo.
boost::asio::awaitable<platform::http_server::Response> accept_header_logo(platform::http_server::Request req);

}  // namespace corvane::web_server
