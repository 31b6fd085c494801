// Phone message dispatch: what the session's message loop does with every FromPhone but `drop`. Requests are
// resolved against the allowed routes and start one forwarder each; uploads are collected from their chunks
// (64 MiB each, 128 MiB together, kMaxUnfinishedUploads of them at most, each with a name and a type of at most
// kMaxUploadLabelBytes) until their end starts the forwarder; `live` switches the live event bridge and `topic`
// passes subscriptions to it. A session runs at most kMaxRunningRequests requests at once; one more is refused.
// Unfinished uploads have a count of their own: a phone that abandons uploads (a `drop` leaves them as they are)
// never takes the places of running requests. A live switch holds at most kMaxLiveTopics topics
// of at most kMaxTopicBytes each and kMaxLiveChanges changes its bridge has not taken yet; a topic message past
// any of them is ignored, as one without a live switch is (a topic message names no request that a refusal could
// answer). Dispatch never waits, so the phone's frames are read whatever waits on the gateway:
// 1. refusals go back as "failed" straight onto the writer queue when it has room, else they are held until the
//    session queues them (send_held), and the session takes no frame meanwhile: a phone that stops reading holds
//    no more than one refusal;
// 2. a request's payload (its body's JSON text, or its file's multipart form) larger than
//    gateway::kUncountedBytes takes its share of the session's payload budget (WaitingLimits::payloads) before its
//    forwarder starts, and keeps it until the gateway has answered; a payload that finds no room there is refused at
//    once (kPayloadsFull), which the phone can show. A smaller one always finds room, so a long voice note holds up
//    no chat turn or cancel; the running requests' count bounds them;
// 3. the forwarders read plain answers, and streamed answers' large events, within the session's answer budget
//    (WaitingLimits::answers, gateway.h).
// So what a session holds of its phone's requests and their answers stays within the writer queue's bound, the
// two budgets, each the one owner of its bytes, and what the running requests' count bounds (docs/phones-and-relay.md,
// "What one session holds at most", sums them line by line).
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
#include "shared/remote/writer.h"
#include "base/runtime/bounded_queue.h"
#include "base/runtime/byte_budget.h"
#include "base/runtime/queue.h"
#include "base/runtime/task_group.h"
#include "base/runtime/watch.h"

namespace remote {

inline constexpr std::size_t kMaxUpload = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxPendingUploads = 134217728;  // 128 MiB: two whole uploads at once
// Unfinished uploads one session holds at once, and the longest name or type one is announced with: a `drop`
// leaves an unfinished upload where it is, so a phone could otherwise keep any number of them, each with a name of
// up to a whole message.
inline constexpr std::size_t kMaxUnfinishedUploads = 32;
inline constexpr std::size_t kMaxUploadLabelBytes = 1024;
// Requests one session runs at once: a running one holds a connection to the gateway while it waits for room in
// the writer queue, and a phone that stops reading would otherwise hold one for every request it sends.
inline constexpr std::size_t kMaxRunningRequests = 32;
// What a session holds apart from its writer queue while its requests wait on the gateway: the payloads sent or
// being sent (kept until the gateway's status, for a second try after a 401), and the plain answers being read or
// waiting for room in the writer queue. Three 6 MiB voice notes, or one of 6 MiB and one of 10 MiB, fit among the
// payloads; a 12 MiB answer read slowly leaves room for smaller answers beside it.
inline constexpr std::size_t kPayloadBytes = std::size_t{20} << 20;  // 20 MiB
inline constexpr std::size_t kAnswerBytes = std::size_t{16} << 20;   // 16 MiB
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
inline constexpr std::string_view kTooManyUploads =
    "more unfinished files from this phone than this computer holds at once; try again when one has been sent";
inline constexpr std::string_view kUploadLabelTooLong = "a file name or type longer than this computer will send on";
inline constexpr std::string_view kPayloadsFull =
    "more from this phone waits on the gateway than this computer holds at once; try again when a request has "
    "finished";

// How much of a phone's uploads a session holds before they end: each pending upload's bytes, the memory all of
// them take together (a phone could otherwise keep any number of uploads pending), and how many there are. A chunk
// that would pass either byte limit is refused and its upload discarded; reaching a limit exactly is allowed.
struct UploadLimits {
  std::size_t file = kMaxUpload;
  std::size_t session = kMaxPendingUploads;
  std::size_t count = kMaxUnfinishedUploads;
};

// What one live switch holds (tests lower them): the topics turned on, and the changes its bridge has not taken
// yet; and the longest topic name taken. A topic message past any of them is ignored; reaching a limit exactly is
// allowed.
struct LiveLimits {
  std::size_t topics = kMaxLiveTopics;
  std::size_t changes = kMaxLiveChanges;
  std::size_t topic_bytes = kMaxTopicBytes;
};

// The budgets of what a session's requests hold while they wait on the gateway (tests lower them). A payload or an
// answer larger than its whole budget is taken alone (runtime::ByteBudget); a payload of at most `uncounted` bytes
// takes no share.
struct WaitingLimits {
  std::size_t payloads = kPayloadBytes;
  std::size_t answers = kAnswerBytes;
  std::size_t uncounted = gateway::kUncountedBytes;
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
  std::optional<gateway::Payload> payload;
  runtime::WatchReceiver<bool> stop;
  WriterSender writer;                            // the session's writer queue
  runtime::QueueSender<RequestEnd> finished;      // where the forwarder reports its end
  runtime::ByteBudget::Share payload_room;        // the payload's share of the session's payload budget
  std::shared_ptr<runtime::ByteBudget> answers;   // the session's answer budget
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
  // At most `requests` requests are held at once; each live switch holds within `live`; what the requests hold while
  // they wait on the gateway, within `waiting`.
  Dispatcher(std::shared_ptr<GatewayAccess> access, WriterSender writer, runtime::QueueSender<RequestEnd> finished,
             runtime::TaskGroup tasks, Starters starters = {}, UploadLimits limits = {},
             std::size_t requests = kMaxRunningRequests, LiveLimits live = {}, WaitingLimits waiting = {});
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
  // Refusals that found the writer queue full; send_held() queues them in order, waiting for room (what the writer
  // can no longer take is dropped). Cancellable: what is not yet queued stays held.
  std::size_t held_refusals() const { return held_.size(); }
  runtime::Awaitable<void> send_held();
  // The bytes the session's requests hold now in the payload budget (for tests and diagnostics).
  std::size_t payload_bytes() const { return payloads_->taken(); }

 private:
  struct LiveSwitch {
    runtime::WatchSender<bool> stop;
    std::shared_ptr<live::TopicSet> topics;
    runtime::BoundedSender<json::Value> changes;  // only the dispatcher sends, and never waits
  };

  void refuse(std::uint64_t id, std::string reason);
  // Starts the request when its payload can be made and finds room in the payload budget, else refuses it.
  std::optional<StartedRequest> start_or_refuse(std::uint64_t id, ResolvedRoute route, std::optional<json::Value> body,
                                                std::optional<gateway::Upload> upload);
  // Whether a request may start among the running ones; else refuses it (kTooManyRequests).
  bool has_running_place(std::uint64_t id);
  // Takes the pending upload at `it` out of the table, and its bytes out of the session's total.
  PendingUpload take_upload(std::map<std::uint64_t, PendingUpload>::iterator it);
  StartedRequest start(std::uint64_t id, ResolvedRoute route, std::optional<gateway::Payload> payload,
                       runtime::ByteBudget::Share payload_room);

  std::shared_ptr<GatewayAccess> access_;
  WriterSender writer_;
  runtime::QueueSender<RequestEnd> finished_;
  runtime::TaskGroup tasks_;
  Starters starters_;
  UploadLimits limits_;
  std::size_t max_requests_;
  LiveLimits live_limits_;
  std::size_t uncounted_;  // the largest payload that takes no share of the payload budget
  std::shared_ptr<runtime::ByteBudget> payloads_;
  std::shared_ptr<runtime::ByteBudget> answers_;
  std::map<std::uint64_t, PendingUpload> uploads_;
  std::size_t pending_bytes_ = 0;  // the memory the bytes of every pending upload take together
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::deque<std::string> held_;  // refusals waiting for room in the writer queue, as their text
  std::uint64_t generation_ = 0;   // of the last request started
  std::optional<LiveSwitch> live_;
};

}  // namespace remote
