// Phone message dispatch: what the session's message loop does with every FromPhone but `drop`. Requests are
// resolved against the allowed routes and start one forwarder each; uploads are collected from their chunks
// (64 MiB at most) until their end starts the forwarder; `live` switches the live event bridge and `topic`
// passes subscriptions to it. Refusals go back as "failed" through a refusal task, so dispatch never waits.
// Thread safety: a Dispatcher belongs to its session's task; what it starts runs in the session's task group.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shared/remote/gateway.h"
#include "shared/remote/live.h"
#include "shared/remote/messages.h"
#include "shared/remote/routes.h"
#include "shared/runtime/bounded_queue.h"
#include "shared/runtime/queue.h"
#include "shared/runtime/task_group.h"
#include "shared/runtime/watch.h"

namespace remote::peer {

inline constexpr std::size_t kMaxUpload = 67108864;  // 64 MiB
inline constexpr std::string_view kChunkNobodyAsked = "a part of a file nobody asked to send";
inline constexpr std::string_view kChunkNotBase64 = "a part of a file that is not base64";
inline constexpr std::string_view kUploadTooLarge = "a file larger than this computer will send on";
inline constexpr std::string_view kEndNobodyAsked = "the end of a file nobody asked to send";

std::string default_upload_name();  // "file"
std::string default_upload_type();  // "application/octet-stream"

// An upload announced and not yet ended.
struct PendingUpload {
  ResolvedRoute route;
  std::string name;
  std::string type;
  std::string bytes;  // decoded chunks so far, never more than the dispatcher's limit
};

// A request dispatch has started: the session keeps it in its open requests. `generation` tells it from an
// earlier request with the same id (the phone may reuse ids): its forwarder reports both when it ends.
struct StartedRequest {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  rt::WatchSender<bool> stop;
  rt::GroupTask task;
};

// What a forwarder is started with (also what a test's starter sees).
struct ForwardOrder {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;  // what the forwarder reports beside `id` on `finished`
  ResolvedRoute route;
  std::optional<json::Value> body;
  std::optional<gateway::Upload> upload;
  rt::WatchReceiver<bool> stop;
  rt::BoundedSender<ToPhone> writer;         // the session's writer queue
  rt::QueueSender<RequestEnd> finished;      // where the forwarder reports its end
};

// What a live bridge is started with.
struct LiveOrder {
  rt::WatchReceiver<bool> stop;
  std::shared_ptr<live::TopicSet> topics;
  rt::QueueReceiver<json::Value> changes;
};

// How a session's dispatch starts its tasks; the defaults start forward_request and live::run. Tests give their
// own to see what would have been started.
struct Starters {
  std::function<rt::Awaitable<void>(ForwardOrder)> forwarder;
  std::function<rt::Awaitable<void>(LiveOrder)> live;
};

class Dispatcher {
 public:
  // `writer` and `finished` are the session's queues; tasks run in `tasks`; an upload may reach `max_upload`
  // bytes (tests lower it to keep their data small).
  Dispatcher(std::shared_ptr<GatewayAccess> access, rt::BoundedSender<ToPhone> writer,
             rt::QueueSender<RequestEnd> finished, rt::TaskGroup tasks, Starters starters = {},
             std::size_t max_upload = kMaxUpload);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher() { live_off(); }

  // Handles one message other than `drop` (which is ignored here); a started forwarder when it started one.
  std::optional<StartedRequest> dispatch(FromPhone message);
  // Turns the live bridge off: sets its stop flag and lets go of the switch.
  void live_off();
  bool live_on() const { return live_.has_value(); }
  std::size_t pending_uploads() const { return uploads_.size(); }

 private:
  struct LiveSwitch {
    rt::WatchSender<bool> stop;
    std::shared_ptr<live::TopicSet> topics;
    rt::QueueSender<json::Value> changes;
  };

  void refuse(std::uint64_t id, std::string reason);
  StartedRequest start(std::uint64_t id, ResolvedRoute route, std::optional<json::Value> body,
                       std::optional<gateway::Upload> upload);

  std::shared_ptr<GatewayAccess> access_;
  rt::BoundedSender<ToPhone> writer_;
  rt::QueueSender<RequestEnd> finished_;
  rt::TaskGroup tasks_;
  Starters starters_;
  std::size_t max_upload_;
  std::map<std::uint64_t, PendingUpload> uploads_;
  std::uint64_t generation_ = 0;   // of the last request started
  std::optional<LiveSwitch> live_;
};

}  // namespace remote::peer
