#include "shared/remote/dispatch.h"

#include <algorithm>
#include <type_traits>

#include "base/kit/text.h"
#include "shared/remote/writer.h"

namespace remote {
namespace {

// The body's member `key` when the body is an object and the member a string; else `fallback`.
std::string body_text(const std::optional<json::Value>& body, const char* key, std::string fallback) {
  if (!body || !body->is_object()) return fallback;
  auto it = body->find(key);
  if (it == body->end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The memory a file's bytes take: what the string holds them in, or, for a few bytes (held in the string itself or
// a small block of memory), the bytes alone.
std::size_t memory_of(const std::string& bytes) { return bytes.capacity() > 64 ? bytes.capacity() : bytes.size(); }

// A forwarder counted among its session's running requests: the count goes down when the frame that holds the
// mark goes, whether the forwarder ended, was cancelled, or was never started (its group closed).
class RunningMark {
 public:
  explicit RunningMark(std::shared_ptr<std::atomic<std::size_t>> running) : running_(std::move(running)) {
    ++*running_;
  }
  RunningMark(RunningMark&& o) noexcept : running_(std::move(o.running_)) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  RunningMark& operator=(RunningMark&&) = delete;
  ~RunningMark() {
    if (running_) --*running_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> running_;
};

runtime::Awaitable<void> counted(RunningMark /*mark*/, runtime::Awaitable<void> forwarder) {
  co_await std::move(forwarder);
}

}  // namespace

std::string default_upload_name() { return "file"; }
std::string default_upload_type() { return "application/octet-stream"; }

runtime::Awaitable<void> forward_order(std::shared_ptr<GatewayAccess> access, ForwardOrder o) {
  return forward_request(o.id, std::move(o.route), std::move(o.payload), std::move(access), std::move(o.writer),
                         std::move(o.finished), o.generation, std::move(o.stop), std::move(o.payload_room),
                         std::move(o.answers));
}

Dispatcher::Dispatcher(std::shared_ptr<GatewayAccess> access, WriterSender writer,
                       runtime::QueueSender<RequestEnd> finished, runtime::TaskGroup tasks, Starters starters,
                       UploadLimits limits, std::size_t requests, LiveLimits live, WaitingLimits waiting)
    : access_(std::move(access)),
      writer_(std::move(writer)),
      finished_(std::move(finished)),
      tasks_(std::move(tasks)),
      starters_(std::move(starters)),
      limits_(limits),
      max_requests_(requests),
      live_limits_(live),
      uncounted_(waiting.uncounted),
      payloads_(std::make_shared<runtime::ByteBudget>(waiting.payloads)),
      answers_(std::make_shared<runtime::ByteBudget>(waiting.answers)) {
  if (!starters_.forwarder) {
    starters_.forwarder = [access = access_](ForwardOrder o) { return forward_order(access, std::move(o)); };
  }
  if (!starters_.live) {
    starters_.live = [access = access_, writer = writer_](LiveOrder o) {
      return live::run(access, writer, std::move(o.stop), std::move(o.topics), std::move(o.changes));
    };
  }
}

void Dispatcher::refuse(std::uint64_t id, std::string reason) {
  std::string refusal = message_text(to_phone::Failed{id, std::move(reason)});
  if (held_.empty() && writer_.try_send(refusal)) return;
  held_.push_back(std::move(refusal));
}

runtime::Awaitable<void> Dispatcher::send_held() {
  while (!held_.empty()) {
    std::string next = held_.front();  // a copy: a cancelled send drops what it was given
    bool queued = co_await writer_.send(std::move(next));
    if (!queued) {
      held_.clear();  // the writer has ended
      co_return;
    }
    held_.pop_front();
  }
}

std::optional<StartedRequest> Dispatcher::start_or_refuse(std::uint64_t id, ResolvedRoute route,
                                                          std::optional<json::Value> body,
                                                          std::optional<gateway::Upload> upload) {
  auto payload = gateway::make_payload(route, std::move(body), std::move(upload), *access_);
  if (!payload) {
    refuse(id, payload.error_text());
    return std::nullopt;
  }
  runtime::ByteBudget::Share room;
  if (*payload && (*payload)->bytes->size() > uncounted_) {
    auto share = payloads_->try_take((*payload)->bytes->size());
    if (!share) {
      refuse(id, std::string(kPayloadsFull));
      return std::nullopt;
    }
    room = std::move(*share);
  }
  return start(id, std::move(route), std::move(*payload), std::move(room));
}

bool Dispatcher::has_running_place(std::uint64_t id) {
  if (running_->load() < max_requests_) return true;
  refuse(id, std::string(kTooManyRequests));
  return false;
}

PendingUpload Dispatcher::take_upload(std::map<std::uint64_t, PendingUpload>::iterator it) {
  PendingUpload taken = std::move(it->second);
  uploads_.erase(it);
  pending_bytes_ -= memory_of(taken.bytes);
  return taken;
}

StartedRequest Dispatcher::start(std::uint64_t id, ResolvedRoute route, std::optional<gateway::Payload> payload,
                                 runtime::ByteBudget::Share payload_room) {
  const std::uint64_t generation = ++generation_;
  auto [stop, stopped] = runtime::watch(false);
  runtime::GroupTask task = tasks_.spawn(counted(
      RunningMark(running_),
      starters_.forwarder(ForwardOrder{id, generation, std::move(route), std::move(payload), std::move(stopped),
                                       writer_, finished_, std::move(payload_room), answers_})));
  return StartedRequest{id, generation, std::move(stop), std::move(task)};
}

void Dispatcher::live_off() {
  if (!live_) return;
  live_->stop.send(true);
  live_.reset();  // drops the flag's sender, the hold on the topics and the change queue's sender
}

std::optional<StartedRequest> Dispatcher::dispatch(FromPhone message) {
  return std::visit(
      [this](auto&& m) -> std::optional<StartedRequest> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, from_phone::Request>) {
          auto route = resolve_route(m.method, m.path);
          if (!route) {
            refuse(m.id, route.error_text());
            return std::nullopt;
          }
          if (route->kind != RouteKind::Upload) {
            if (!has_running_place(m.id)) return std::nullopt;
            return start_or_refuse(m.id, std::move(*route), std::move(m.body), std::nullopt);
          }
          if (auto earlier = uploads_.find(m.id); earlier != uploads_.end()) take_upload(earlier);
          if (uploads_.size() >= limits_.count) {
            refuse(m.id, std::string(kTooManyUploads));
            return std::nullopt;
          }
          PendingUpload pending{std::move(*route), body_text(m.body, "name", default_upload_name()),
                                body_text(m.body, "type", default_upload_type()), {}};
          if (pending.name.size() > kMaxUploadLabelBytes || pending.type.size() > kMaxUploadLabelBytes) {
            refuse(m.id, std::string(kUploadLabelTooLong));
            return std::nullopt;
          }
          uploads_.emplace(m.id, std::move(pending));
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, from_phone::Chunk>) {
          auto it = uploads_.find(m.id);
          if (it == uploads_.end()) {
            refuse(m.id, std::string(kChunkNobodyAsked));
            return std::nullopt;
          }
          auto bytes = kit::base64_decode(m.data);
          if (!bytes) {
            take_upload(it);
            refuse(m.id, std::string(kChunkNotBase64));
            return std::nullopt;
          }
          std::string& file = it->second.bytes;
          const std::size_t needed = file.size() + bytes->size();
          if (needed > limits_.file) {
            take_upload(it);
            refuse(m.id, std::string(kUploadTooLarge));
            return std::nullopt;
          }
          // The session's limit counts the memory the files take: a file grows into twice the memory it had, but
          // never past what is left.
          const std::size_t others = pending_bytes_ - memory_of(file);
          if (others + needed > limits_.session) {
            take_upload(it);
            refuse(m.id, std::string(kUploadsTooLarge));
            return std::nullopt;
          }
          kit::grow_exactly(file, std::min(kit::grown_capacity(file.capacity(), needed, limits_.file),
                                           limits_.session - others));
          file += *bytes;
          pending_bytes_ = others + memory_of(file);
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, from_phone::End>) {
          auto it = uploads_.find(m.id);
          if (it == uploads_.end()) {
            refuse(m.id, std::string(kEndNobodyAsked));
            return std::nullopt;
          }
          PendingUpload p = take_upload(it);
          if (!has_running_place(m.id)) return std::nullopt;
          gateway::Upload upload{std::move(p.name), std::move(p.type), std::move(p.bytes)};
          return start_or_refuse(m.id, std::move(p.route), std::nullopt, std::move(upload));
        } else if constexpr (std::is_same_v<M, from_phone::Live>) {
          if (!m.on) {
            live_off();
            return std::nullopt;
          }
          auto [stop, stopped] = runtime::watch(false);
          auto topics = std::make_shared<live::TopicSet>();
          auto [changes, changes_rx] = runtime::bounded_queue<json::Value>(live_limits_.changes);
          tasks_.spawn(starters_.live(LiveOrder{std::move(stopped), topics, std::move(changes_rx)}));
          live_off();
          live_.emplace(LiveSwitch{std::move(stop), std::move(topics), std::move(changes)});
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, from_phone::Topic>) {
          if (!live_) return std::nullopt;
          // Past a limit the message is ignored, as without a switch: it names no request a refusal could answer.
          if (m.topic.size() > live_limits_.topic_bytes) return std::nullopt;
          // The set changes only with a change queued for it: room is looked for first, and only this
          // dispatcher sends on the queue, so the room found is still there after the set has changed.
          if (live_->changes.full()) return std::nullopt;
          if (m.on) {
            if (!live_->topics->add(m.topic, live_limits_.topics)) return std::nullopt;
          } else {
            live_->topics->remove(m.topic);
          }
          json::Value change = {{"type", m.on ? "subscribe" : "unsubscribe"}, {"topic", m.topic}};
          (void)live_->changes.try_send(std::move(change));  // fails only once the bridge has ended
          return std::nullopt;
        } else {
          return std::nullopt;  // drop is the loop's
        }
      },
      std::move(message));
}

}  // namespace remote
