#include "peers/gateway/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace standin {
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

void log_line(const std::string& msg, bool json) {
  static std::mutex m;
  std::lock_guard lock(m);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (json) {
    nlohmann::json line = {{"time", ms}, {"level", "INFO"}, {"msg", msg}};
    std::cout << line.dump() << "\n";
  } else {
    std::cout << ms << " INFO " << msg << "\n";
  }
  std::cout.flush();
}

namespace {

std::string content_type(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Maps a request target under /chat/ to a file in the chat folder; refuses anything that climbs out.
std::optional<std::filesystem::path> chat_file(const Config& c, std::string_view target) {
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target.rfind("/chat/", 0) != 0) return std::nullopt;
  std::string rest(target.substr(6));
  if (rest.empty()) rest = "index.html";
  if (rest.find("..") != std::string::npos || rest.find('\\') != std::string::npos) return std::nullopt;
  return c.chat_dir / rest;
}

net::awaitable<void> session(tcp::socket socket, const Config& config, bool json) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(socket, buffer, req, net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  http::response<http::string_body> res;
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(false);
  res.set(http::field::server, "qel-standin");
  std::string target(req.target());
  if (target != "/healthz" && !config.options.silent) log_line(std::string(req.method_string()) + " " + target, json);
  if (target == "/healthz") {
    if (config.options.never_healthy) {
      res.result(http::status::service_unavailable);
      res.body() = "{\"state\":\"starting\"}";
    } else {
      res.result(http::status::ok);
      res.body() = "{\"status\":\"ok\"}";
    }
    res.set(http::field::content_type, "application/json");
  } else if (target == "/chat") {
    res.result(http::status::moved_permanently);
    res.set(http::field::location, "/chat/");
  } else if (auto file = chat_file(config, target)) {
    std::ifstream in(*file, std::ios::binary);
    if (in) {
      std::ostringstream body;
      body << in.rdbuf();
      res.result(http::status::ok);
      res.body() = body.str();
      res.set(http::field::content_type, content_type(*file));
    } else {
      res.result(http::status::not_found);
      res.body() = "not found";
    }
  } else {
    res.result(http::status::not_found);
    res.body() = "not found";
  }
  res.prepare_payload();
  co_await http::async_write(socket, res, net::as_tuple(net::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Config& config, bool json) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), session(std::move(socket), config, json), net::detached);
  }
}

net::awaitable<void> watch_stop(net::io_context& io, const Config& config, bool json, int& exit_code) {
  auto stop = config.state_dir / "stop";
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(100ms);
    co_await timer.async_wait(net::use_awaitable);
    std::error_code ec;
    // A data folder that is gone (a test's temporary folder, say) ends the stand-in too.
    if (!std::filesystem::exists(config.state_dir, ec) && !config.state_dir.empty()) {
      io.stop();
      co_return;
    }
    if (!config.options.ignore_stop && std::filesystem::exists(stop, ec)) {
      std::filesystem::remove(stop, ec);
      if (!config.options.silent) log_line("stop requested; shutting down", json);
      exit_code = 0;
      io.stop();
      co_return;
    }
  }
}

}  // namespace

int serve(const Config& config, bool json) {
  // A stop file left by an earlier run that was ended by force must not end this one.
  std::error_code ignored;
  std::filesystem::remove(config.state_dir / "stop", ignored);

  net::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address(config.host, ec), config.port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) {
    log_line("cannot listen on " + config.host + ":" + std::to_string(config.port) + ": " + ec.message(), json);
    return 1;
  }
  if (!config.options.silent) {
    log_line("http server listening on " + config.host + ":" + std::to_string(config.port), json);
  }
  int exit_code = 0;
  net::co_spawn(io, accept_loop(acceptor, config, json), net::detached);
  net::co_spawn(io, watch_stop(io, config, json, exit_code), net::detached);
  io.run();
  return exit_code;
}

}  // namespace standin
