#include "shared/browser/testing/real_browser.h"

#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

namespace browser::testing {

namespace {

// Reads the two lines the browser writes once it listens: its port and its websocket path.
std::string read_active_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string port, path;
  if (!std::getline(in, port) || !std::getline(in, path) || port.empty() || path.empty()) return "";
  return "ws://127.0.0.1:" + port + path;
}


// A form and two boxes that log what the mouse and the keyboard do to them in window.__log.
constexpr const char* kFormPage = R"html(<!doctype html><title>Form</title>
<form><label>Name <input id="name" type="text"></label>
<label><input id="agree" type="checkbox"> Agree</label>
<button id="go" type="button" onclick="__log.push('go')">Go</button></form>
<div id="target" style="user-select:none;position:absolute;left:20px;top:200px;width:100px;height:60px">target</div>
<div id="drop" style="position:absolute;left:300px;top:200px;width:100px;height:60px">drop</div>
<script>
window.__log = [];
const mods = (e) => (e.altKey ? 'A' : '') + (e.ctrlKey ? 'C' : '') + (e.metaKey ? 'M' : '') + (e.shiftKey ? 'S' : '');
for (const type of ['click', 'dblclick', 'contextmenu', 'mouseover', 'mousedown', 'mouseup'])
  document.getElementById('target').addEventListener(type, (e) => __log.push(type + ':' + e.button + ':' + mods(e)));
document.getElementById('drop').addEventListener('mouseup', () => __log.push('dropped'));
document.addEventListener('dragstart', (e) => e.preventDefault());
document.addEventListener('keydown', (e) => __log.push('key:' + e.key + ':' + e.code + ':' + mods(e)));
</script>)html";

// Console lines of four levels, an uncaught exception, a request answered 404 and one the browser refuses to send (port 1).
constexpr const char* kNoisyPage = R"html(<!doctype html><title>Noisy</title><script>
console.log('hello', 42);
console.warn('careful');
console.error('bad');
console.debug('detail');
fetch('/missing.json').catch(() => {});
fetch('http://127.0.0.1:1/refused').catch(() => {});
setTimeout(() => { throw new Error('late'); }, 0);
</script>)html";

// The content type of an extra page, by the ending of its path.
std::string content_type(const std::string& path) {
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".js")) return "text/javascript";
  return "text/html; charset=utf-8";
}

}  // namespace

RealBrowser& RealBrowser::instance() {
  static RealBrowser browser;
  return browser;
}

RealBrowser::RealBrowser() { start(); }

void RealBrowser::start() {
  url_.clear();
  why_.clear();
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-browser-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    why_ = "no temporary folder";
    return;
  }
  profile_ = pattern;
  proc::Command c;
  c.program = kHeadlessShell;
  c.args = {"--headless", "--no-sandbox", "--disable-dev-shm-usage", "--remote-debugging-port=0",
            "--user-data-dir=" + profile_.string(), "about:blank"};
  kit::Result<proc::Child> child = proc::start(c);
  if (!child) {
    why_ = "the headless shell did not start: " + child.error_text();
    return;
  }
  job_ = proc::Job(*child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    url_ = read_active_port(profile_ / "DevToolsActivePort");
    if (!url_.empty()) return;
    auto exited = child->try_wait();
    if (exited && *exited) {
      why_ = "the headless shell ended at once";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why_ = "the headless shell did not publish its DevTools port";
}

void RealBrowser::kill() {
  job_.close();
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

void RealBrowser::restart() {
  kill();
  start();
}

PageServer::PageServer(std::map<std::string, std::string> extra) : extra_(std::move(extra)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 16);
  socklen_t n = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
  thread_.join();
  ::close(listener_);
}

void PageServer::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      request.append(buf, static_cast<size_t>(got));
    }
    std::string path;
    std::istringstream line(request);
    std::string method;
    line >> method >> path;
    std::string status = "200 OK", body, type = "text/html; charset=utf-8";
    if (auto it = extra_.find(path.substr(0, path.find('?'))); it != extra_.end()) {
      body = it->second;
      type = content_type(it->first);
    }
    else if (path == "/one.html")
      body = "<!doctype html><title>One</title><a href=\"#part\">to the part</a><p style=\"margin-top:3000px\" "
             "id=\"part\">part</p>";
    else if (path == "/two.html")
      body = "<!doctype html><title>Two</title><p>two</p>";
    else if (path == "/form.html")
      body = kFormPage;
    else if (path == "/noisy.html")
      body = kNoisyPage;
    else if (path == "/favicon.ico")
      status = "404 Not Found";
    else {
      status = "404 Not Found";
      body = "<!doctype html><title>Not found</title><p>nothing here</p>";
    }
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace browser::testing
