// The stand-in update server: answers the updater's check on /updates/orvane/{target}/{arch}/{version} and
// serves packages on /packages/{version}, as a script says (nothing offered, an offer, an error status, a cut-off
// or stalled package). Listens on 127.0.0.1 on a port of its own choosing; each connection is served on a
// thread of its own. Used in-process by tests.
// Thread safety: every member from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace update_standin {

struct Offer {
  std::string version;
  std::string package;    // the new executable's bytes
  std::string signature;  // the minisign signature file sent with the offer
};

struct Script {
  std::optional<Offer> offer;     // none: the check answers 204 No Content
  int check_status = 200;         // another status: the check answers it with a text body and no offer
  std::string check_extra = {};   // JSON members put as they are at the end of the offer's object ("\"a\":1")
  int package_status = 200;       // another status: the package answers it with a text body
  bool truncate_package = false;  // declares the package's whole length, sends half of it and closes
  bool stall_package = false;     // sends the package's headers, then nothing until the server stops
};

class Server {
 public:
  explicit Server(Script script = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void set_script(Script script);
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string origin() const;
  // The configuration's endpoint for this server, placeholders and all.
  std::string endpoint() const;
  int checks() const;
  int downloads() const;
  // The path of the last check ("/updates/orvane/linux/x86_64/0.1.0").
  std::string last_check_path() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  Script script_;
  int checks_ = 0;
  int downloads_ = 0;
  std::string last_check_path_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace update_standin
