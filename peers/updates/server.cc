#include "peers/updates/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace update_standin {
namespace {

constexpr std::string_view kCheckPrefix = "/updates/orvane/";
constexpr std::string_view kPackagePrefix = "/packages/";

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string head(int status, std::size_t length, std::string_view type) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (status != 204) out += "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  return out + "Connection: close\r\n\r\n";
}

std::string whole(int status, std::string_view body, std::string_view type = "text/plain") {
  return head(status, body.size(), type) + std::string(body);
}

}  // namespace

Server::Server(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

void Server::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::string Server::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Server::endpoint() const {
  return origin() + "/updates/orvane/{{target}}/{{arch}}/{{current_version}}";
}
int Server::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}
int Server::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}
std::string Server::last_check_path() const {
  std::lock_guard lock(mu_);
  return last_check_path_;
}

void Server::accept_loop() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string path;
  if (request.starts_with("GET ")) path = request.substr(4, request.find(' ', 4) - 4);

  Script script;
  {
    std::lock_guard lock(mu_);
    script = script_;
    if (path.starts_with(kCheckPrefix)) {
      ++checks_;
      last_check_path_ = path;
    } else if (path.starts_with(kPackagePrefix)) {
      ++downloads_;
    }
  }

  if (path.starts_with(kCheckPrefix)) {
    if (script.check_status != 200) {
      send_all(fd, whole(script.check_status, "the stand-in was told to fail the check"));
    } else if (!script.offer) {
      send_all(fd, head(204, 0, ""));
    } else {
      nlohmann::json offer{{"version", script.offer->version},
                           {"url", origin() + std::string(kPackagePrefix) + script.offer->version},
                           {"signature", script.offer->signature}};
      std::string body = offer.dump();
      if (!script.check_extra.empty()) body.insert(body.size() - 1, "," + script.check_extra);
      send_all(fd, whole(200, body, "application/json"));
    }
  } else if (path.starts_with(kPackagePrefix) && script.offer &&
             path.substr(kPackagePrefix.size()) == script.offer->version) {
    const std::string& package = script.offer->package;
    if (script.package_status != 200) {
      send_all(fd, whole(script.package_status, "the stand-in was told to fail the download"));
    } else if (script.truncate_package) {
      send_all(fd, head(200, package.size(), "application/octet-stream") + package.substr(0, package.size() / 2));
    } else if (script.stall_package) {
      send_all(fd, head(200, package.size(), "application/octet-stream"));
      std::unique_lock lock(mu_);
      stopped_cv_.wait(lock, [this] { return stopping_; });
    } else {
      send_all(fd, whole(200, package, "application/octet-stream"));
    }
  } else {
    send_all(fd, whole(404, "no such thing here"));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace update_standin
