// Phone message dispatch: what the session's message loop does with every FromPhone but `drop`. Requests are
// resolved against the allowed routes and start one forwarder each; uploads are collected from their chunks
// (64 MiB each, 128 MiB together at most) until their end starts the forwarder; `live` switches the live event
// bridge and `topic` passes subscriptions to it. A session holds at most kMaxRunningRequests requests at once
// (running or collecting their file); one more is refused. A live switch holds at most kMaxLiveTopics topics
// of at most kMaxTopicBytes each and kMaxLiveChanges changes its bridge has not taken yet; a topic message past
// any of them is ignored, as one without a live switch is (a topic message names no request that a refusal could
// answer). Refusals go back as "failed": straight onto the writer queue when it
// has room, else held until the session queues them (send_held), so dispatch never waits and a phone that stops
// reading holds no more than one refusal (the session takes no frame meanwhile). A request's body (its JSON text)
// or file counts in the writer queue's bytes until it has been written to the gateway: it is started with that room
// taken, or held likewise until send_held finds the room; from then on a body kept for a second try after a 401
// counts among the session's kept bodies (at most `kept_bytes`, save one larger body alone; one that finds no room
// there keeps its writer room until the gateway has answered), so what a session holds of its phone's requests and
// their answers together stays within the two bounds, and a request the gateway holds long keeps no room from the
// others.
// Thread safety: a Dispatcher belongs to its session's task; what it starts runs in the session's task group.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shared/remote/gateway.h"
#include "shared/remote/live.h"
#include "shared/remote/messages.h"
#include "shared/remote/routes.h"
#include "base/runtime/bounded_queue.h"
#include "base/runtime/queue.h"
#include "base/runtime/task_group.h"
#include "base/runtime/watch.h"

namespace remote {

inline constexpr std::size_t kMaxUpload = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxPendingUploads = 134217728;  // 128 MiB: two whole uploads at once
// Requests one session holds at once, running or collecting their file: a running one holds a connection to the
// gateway while it waits for room in the writer queue, and a phone that stops reading would otherwise hold one
// for every request it sends.
inline constexpr std::size_t kMaxRunningRequests = 32;
// What a session's forwarders keep together of bodies already written to the gateway, only for a second try after a
// 401 (gateway::KeptBodies): a 6 MiB voice note the gateway holds for its transcription fits.
inline constexpr std::size_t kKeptBodyBytes = std::size_t{8} << 20;  // 8 MiB
// Topics one live switch holds, and topic changes waiting for its bridge: the bridge takes changes only while it
// is connected to the gateway, so a phone would otherwise add one for every topic message it sends meanwhile.
inline constexpr std::size_t kMaxLiveTopics = 256;
inline constexpr std::size_t kMaxLiveChanges = 256;
// A topic's name: a message may carry 32 MiB, so the count of topics alone would not bound what a switch holds.
inline constexpr std::size_t kMaxTopicBytes = 4096;
inline constexpr std::string_view kChunkNobodyAsked = "a part of a file nobody asked to send";
inline constexpr std::string_view kChunkNotBase64 = "a part of a file that is not base64";
inline constexpr std::string_view kUploadTooLarge = "a file larger than this computer will send on";
inline constexpr std::string_view kEndNobodyAsked = "the end of a file nobody asked to send";
inline constexpr std::string_view kUploadsTooLarge =
    "unfinished files larger together than this computer will hold at once";
inline constexpr std::string_view kTooManyRequests =
    "more requests from this phone than this computer runs at once; try again when one has finished";

// How much of a phone's uploads a session holds before they end: each pending upload, and all of them together
// (a phone could otherwise keep any number of uploads pending). A chunk that would pass either limit is refused
// and its upload discarded; reaching a limit exactly is allowed.
struct UploadLimits {
  std::size_t file = kMaxUpload;
  std::size_t session = kMaxPendingUploads;
};

// What one live switch holds (tests lower them): the topics turned on, and the changes its bridge has not taken
// yet; and the longest topic name taken. A topic message past any of them is ignored; reaching a limit exactly is
// allowed.
struct LiveLimits {
  std::size_t topics = kMaxLiveTopics;
  std::size_t changes = kMaxLiveChanges;
  std::size_t topic_bytes = kMaxTopicBytes;
};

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
  runtime::WatchSender<bool> stop;
  runtime::GroupTask task;
};

// What a forwarder is started with (also what a test's starter sees).
struct ForwardOrder {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;  // what the forwarder reports beside `id` on `finished`
  ResolvedRoute route;
  std::optional<json::Value> body;
  std::optional<gateway::Upload> upload;
  runtime::WatchReceiver<bool> stop;
  runtime::BoundedSender<ToPhone> writer;         // the session's writer queue
  runtime::QueueSender<RequestEnd> finished;      // where the forwarder reports its end
  std::optional<gateway::Room> room = std::nullopt;  // the room `body` or `upload` holds in the writer queue
  std::shared_ptr<gateway::KeptBodies> kept = nullptr;  // the session's account of bodies kept for a second try
};

// The default forwarder: forward_request with the order's parts.
runtime::Awaitable<void> forward_order(std::shared_ptr<GatewayAccess> access, ForwardOrder order);

// What a live bridge is started with.
struct LiveOrder {
  runtime::WatchReceiver<bool> stop;
  std::shared_ptr<live::TopicSet> topics;
  runtime::BoundedReceiver<json::Value> changes;  // at most the dispatcher's LiveLimits::changes
};

// How a session's dispatch starts its tasks; the defaults start forward_request and live::run. Tests give their
// own to see what would have been started.
struct Starters {
  std::function<runtime::Awaitable<void>(ForwardOrder)> forwarder;
  std::function<runtime::Awaitable<void>(LiveOrder)> live;
};

class Dispatcher {
 public:
  // `writer` and `finished` are the session's queues; tasks run in `tasks`; pending uploads are held within
  // `limits` (tests lower them to keep their data small).
  // At most `requests` requests are held at once; each live switch holds within `live`; the forwarders keep at most
  // `kept_bytes` of bodies for a second try.
  Dispatcher(std::shared_ptr<GatewayAccess> access, runtime::BoundedSender<ToPhone> writer,
             runtime::QueueSender<RequestEnd> finished, runtime::TaskGroup tasks, Starters starters = {},
             UploadLimits limits = {}, std::size_t requests = kMaxRunningRequests, LiveLimits live = {},
             std::size_t kept_bytes = kKeptBodyBytes);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher() { live_off(); }

  // Handles one message other than `drop` (which is ignored here); a started forwarder when it started one.
  std::optional<StartedRequest> dispatch(FromPhone message);
  // Turns the live bridge off: sets its stop flag and lets go of the switch.
  void live_off();
  bool live_on() const { return live_.has_value(); }
  std::size_t pending_uploads() const { return uploads_.size(); }
  std::size_t pending_bytes() const { return pending_bytes_; }
  // Forwarders started and not yet gone (ended, or cancelled and released).
  std::size_t running_requests() const { return running_->load(); }
  // Refusals that found the writer queue full, and a request whose body found no room there; send_held() queues
  // the refusals in order and starts the request, waiting for room (what the writer can no longer take is
  // dropped). Cancellable: what is not yet queued or started stays held.
  std::size_t held_refusals() const { return held_.size(); }
  bool holds_request() const { return held_request_.has_value(); }
  runtime::Awaitable<void> send_held();
  // The request send_held() started, once: the session keeps it with its open requests.
  std::optional<StartedRequest> take_started() { return std::exchange(started_, std::nullopt); }

 private:
  struct LiveSwitch {
    runtime::WatchSender<bool> stop;
    std::shared_ptr<live::TopicSet> topics;
    runtime::BoundedSender<json::Value> changes;  // only the dispatcher sends, and never waits
  };

  // A request waiting for its body's room, and that room's size.
  struct HeldRequest {
    std::uint64_t id;
    ResolvedRoute route;
    std::optional<json::Value> body;
    std::optional<gateway::Upload> upload;
    std::size_t bytes;
  };

  void refuse(std::uint64_t id, std::string reason);
  // Starts the request when its body finds room in the writer queue now, else holds it.
  std::optional<StartedRequest> start_or_hold(std::uint64_t id, ResolvedRoute route, std::optional<json::Value> body,
                                              std::optional<gateway::Upload> upload);
  // Takes the pending upload at `it` out of the table, and its bytes out of the session's total.
  PendingUpload take_upload(std::map<std::uint64_t, PendingUpload>::iterator it);
  StartedRequest start(std::uint64_t id, ResolvedRoute route, std::optional<json::Value> body,
                       std::optional<gateway::Upload> upload, std::optional<gateway::Room> room);

  std::shared_ptr<GatewayAccess> access_;
  runtime::BoundedSender<ToPhone> writer_;
  runtime::QueueSender<RequestEnd> finished_;
  runtime::TaskGroup tasks_;
  Starters starters_;
  UploadLimits limits_;
  std::size_t max_requests_;
  LiveLimits live_limits_;
  std::shared_ptr<gateway::KeptBodies> kept_;
  std::map<std::uint64_t, PendingUpload> uploads_;
  std::size_t pending_bytes_ = 0;  // the bytes of every pending upload together
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::deque<ToPhone> held_;  // refusals waiting for room in the writer queue
  std::optional<HeldRequest> held_request_;
  std::optional<StartedRequest> started_;  // by send_held, until the session takes it
  std::uint64_t generation_ = 0;   // of the last request started
  std::optional<LiveSwitch> live_;
};

}  // namespace remote
