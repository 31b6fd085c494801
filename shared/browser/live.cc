#include "shared/browser/live.h"

#include <algorithm>
#include <random>
#include <tuple>

#include "base/kit/text.h"

namespace browser::live {

std::string_view reason_text(GoneReason reason) {
  switch (reason) {
    case GoneReason::closed_to_make_room: return "this page was closed to make room while nothing was happening on it";
    case GoneReason::connection_lost:
      return "the connection to the browser was lost (the computer may have slept), and this page with it";
    case GoneReason::browser_restarted: return "the browser was restarted, and this page with it";
  }
  return "";
}

void PageState::set_recorder(runtime::GroupTask task) {
  std::lock_guard lk(recorder_m_);
  recorder_ = std::move(task);
}

std::optional<Waiting> PageState::waiting() const {
  std::lock_guard lk(m_);
  return record_.waiting;
}

void RestoreSlot::put(std::string id) {
  std::lock_guard lk(m_);
  id_ = std::move(id);
}

std::optional<std::string> RestoreSlot::take() {
  std::lock_guard lk(m_);
  return std::exchange(id_, std::nullopt);
}

SeededHash::SeededHash() {
  static const std::uint64_t process_seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  seed = process_seed;
}

std::size_t SeededHash::operator()(std::uint64_t key) const {
  // splitmix64 of the seeded key
  std::uint64_t z = static_cast<std::uint64_t>(key) + seed + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

namespace {

// Every count of the registry is lowered here, never below 0.
void lower(std::uint64_t& count) {
  if (count > 0) --count;
}

constexpr std::string_view kNoTabs = "there are no tabs open";

std::string no_such_tab(std::uint64_t n, std::size_t open) {
  return "there is no tab " + std::to_string(n) + ": " + std::to_string(open) + " open, numbered from 0";
}

}  // namespace

void Tables::mark_gone(std::uint64_t conversation, GoneReason reason) { gone[conversation] = reason; }

std::optional<PageHandle> Tables::remove_page(std::uint64_t conversation, std::size_t index) {
  auto it = conversations.find(conversation);
  if (it == conversations.end() || index >= it->second.pages.size()) return std::nullopt;
  ConversationPages& entry = it->second;
  PageHandle handle = std::move(entry.pages[index].handle);
  entry.pages.erase(entry.pages.begin() + static_cast<std::ptrdiff_t>(index));
  if ((index < entry.current || entry.current >= entry.pages.size()) && entry.current > 0) --entry.current;
  if (entry.pages.empty()) conversations.erase(it);
  ++closing;
  return handle;
}

std::uint64_t Tables::in_use() const {
  std::uint64_t n = opening + orphans.size() + closing;
  for (const auto& [key, entry] : conversations) n += entry.pages.size();
  return n;
}

PageLease::PageLease(std::shared_ptr<LiveRegistry> registry, PageHandle handle, std::uint64_t conversation)
    : registry_(std::move(registry)), handle_(std::move(handle)), conversation_(conversation) {}

PageLease::PageLease(PageLease&& o) noexcept
    : registry_(std::move(o.registry_)), handle_(std::move(o.handle_)), conversation_(o.conversation_) {}

PageLease& PageLease::operator=(PageLease&& o) noexcept {
  if (this != &o) {
    give_back();
    registry_ = std::move(o.registry_);
    handle_ = std::move(o.handle_);
    conversation_ = o.conversation_;
  }
  return *this;
}

void PageLease::give_back() {
  if (auto registry = std::move(registry_)) registry->give_back(*this);
}

kit::Result<std::optional<PageHandle>> LiveRegistry::reserve_tab() {
  std::lock_guard lk(m_);
  if (t_.in_use() < kBudget) {
    ++t_.opening;
    return std::optional<PageHandle>();
  }
  // The idle tab used longest ago; of two used at the same instant, the first met stays chosen.
  const LivePage* oldest = nullptr;
  std::uint64_t oldest_conversation = 0;
  std::size_t oldest_index = 0;
  for (const auto& [key, entry] : t_.conversations) {
    for (std::size_t i = 0; i < entry.pages.size(); ++i) {
      const LivePage& p = entry.pages[i];
      if (p.busy) continue;
      if (!oldest || p.last_use < oldest->last_use) {
        oldest = &p;
        oldest_conversation = key;
        oldest_index = i;
      }
    }
  }
  if (!oldest)
    return kit::error("all " + std::to_string(kBudget) +
                      " browser tabs are in use by other work right now. Try again in a moment, or close a page you "
                      "have finished with.");
  std::optional<PageHandle> evicted = t_.remove_page(oldest_conversation, oldest_index);
  t_.mark_gone(oldest_conversation, GoneReason::closed_to_make_room);
  ++t_.opening;
  return evicted;
}

void LiveRegistry::cancel_reservation() {
  std::lock_guard lk(m_);
  lower(t_.opening);
}

std::optional<PageLease> LiveRegistry::enter_page(std::uint64_t conversation, PageHandle handle, bool leased) {
  std::lock_guard lk(m_);
  return enter_locked(conversation, std::move(handle), leased);
}

Entered LiveRegistry::enter_taking_gone(std::uint64_t conversation, PageHandle handle, bool leased) {
  std::lock_guard lk(m_);
  std::optional<PageLease> lease = enter_locked(conversation, handle, leased);
  return Entered{std::move(handle), std::move(lease), take_gone_locked(conversation)};
}

std::optional<PageLease> LiveRegistry::enter_locked(std::uint64_t conversation, PageHandle handle, bool leased) {
  lower(t_.opening);
  ConversationPages& entry = t_.conversations[conversation];
  entry.pages.push_back(LivePage{handle, "", Clock::now(), leased});
  entry.current = entry.pages.size() - 1;
  if (!leased) return std::nullopt;
  return PageLease(shared_from_this(), std::move(handle), conversation);
}

std::optional<PageLease> LiveRegistry::lease(std::uint64_t conversation, std::size_t index) {
  std::lock_guard lk(m_);
  auto it = t_.conversations.find(conversation);
  if (it == t_.conversations.end() || index >= it->second.pages.size()) return std::nullopt;
  LivePage& page = it->second.pages[index];
  if (page.busy) return std::nullopt;
  page.busy = true;
  page.last_use = Clock::now();
  return PageLease(shared_from_this(), page.handle, conversation);
}

std::optional<std::pair<PageLease, std::optional<GoneReason>>> LiveRegistry::lease_current(
    std::uint64_t conversation) {
  std::lock_guard lk(m_);
  auto it = t_.conversations.find(conversation);
  if (it == t_.conversations.end() || it->second.current >= it->second.pages.size()) return std::nullopt;
  LivePage& page = it->second.pages[it->second.current];
  if (page.busy) return std::nullopt;
  page.busy = true;
  page.last_use = Clock::now();
  return std::make_pair(PageLease(shared_from_this(), page.handle, conversation), take_gone_locked(conversation));
}

void LiveRegistry::give_back(const PageLease& lease) {
  std::lock_guard lk(m_);
  auto it = t_.conversations.find(lease.conversation());
  if (it == t_.conversations.end()) return;
  for (LivePage& page : it->second.pages) {
    if (page.handle.session.sessionId != lease.handle().session.sessionId) continue;
    page.busy = false;
    page.last_use = Clock::now();
  }
}

void LiveRegistry::forget_all_pages(GoneReason reason) {
  // The handles are dropped after the lock is released: the last handle of a page may end its connection.
  decltype(t_.conversations) taken;
  {
    std::lock_guard lk(m_);
    taken.swap(t_.conversations);
    for (auto& [key, entry] : taken) {
      t_.mark_gone(key, reason);
      if (reason == GoneReason::connection_lost)
        for (const LivePage& p : entry.pages) t_.orphans.push_back(p.handle.session.targetId);
    }
    if (reason == GoneReason::browser_restarted) {
      t_.orphans.clear();
      t_.restored_sites.clear();
    }
  }
}

std::vector<PageHandle> LiveRegistry::take_same_address(const PageHandle& handle, const std::string& address,
                                                        std::uint64_t conversation) {
  std::vector<PageHandle> taken;
  std::lock_guard lk(m_);
  auto it = t_.conversations.find(conversation);
  if (it == t_.conversations.end()) return taken;
  const std::string& own = handle.session.sessionId;
  std::vector<std::size_t> positions;
  auto& pages = it->second.pages;
  for (LivePage& p : pages)
    if (p.handle.session.sessionId == own) p.address = address;
  for (std::size_t i = pages.size(); i-- > 0;) {
    const LivePage& p = pages[i];
    if (p.handle.session.sessionId != own && !p.busy && same_address(p.address, address)) positions.push_back(i);
  }
  for (std::size_t i : positions)
    if (auto h = t_.remove_page(conversation, i)) taken.push_back(std::move(*h));
  return taken;
}

std::vector<PageHandle> LiveRegistry::take_idle(Clock::time_point now, Clock::duration limit) {
  std::vector<PageHandle> taken;
  std::lock_guard lk(m_);
  std::vector<std::pair<std::uint64_t, std::size_t>> pairs;
  for (const auto& [key, entry] : t_.conversations)
    for (std::size_t i = 0; i < entry.pages.size(); ++i) {
      const LivePage& p = entry.pages[i];
      if (!p.busy && p.last_use <= now && now - p.last_use >= limit) pairs.emplace_back(key, i);
    }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a > b; });
  for (const auto& [key, i] : pairs)
    if (auto h = t_.remove_page(key, i)) taken.push_back(std::move(*h));
  return taken;
}

std::optional<GoneReason> LiveRegistry::take_gone(std::uint64_t conversation) {
  std::lock_guard lk(m_);
  return take_gone_locked(conversation);
}

std::optional<GoneReason> LiveRegistry::take_gone_locked(std::uint64_t conversation) {
  auto it = t_.gone.find(conversation);
  if (it == t_.gone.end()) return std::nullopt;
  GoneReason r = it->second;
  t_.gone.erase(it);
  return r;
}

void LiveRegistry::mark_gone(std::uint64_t conversation, GoneReason reason) {
  std::lock_guard lk(m_);
  t_.mark_gone(conversation, reason);
}

std::vector<std::string> LiveRegistry::take_conversation(std::uint64_t conversation) {
  // The entry's handles are dropped after the lock is released.
  ConversationPages taken;
  std::vector<std::string> ids;
  std::lock_guard lk(m_);
  t_.gone.erase(conversation);
  auto it = t_.conversations.find(conversation);
  if (it == t_.conversations.end()) return ids;
  taken = std::move(it->second);
  t_.conversations.erase(it);
  t_.closing += taken.pages.size();
  for (const LivePage& page : taken.pages) ids.push_back(page.handle.session.targetId);
  return ids;
}

kit::Result<ConversationPages*> LiveRegistry::find_tab(std::uint64_t conversation, std::uint64_t number) {
  auto it = t_.conversations.find(conversation);
  if (it == t_.conversations.end()) return kit::error(std::string(kNoTabs));
  if (number >= it->second.pages.size()) return kit::error(no_such_tab(number, it->second.pages.size()));
  return &it->second;
}

kit::Result<PageHandle> LiveRegistry::take_tab(std::uint64_t conversation, std::optional<std::uint64_t> number) {
  std::lock_guard lk(m_);
  auto it = t_.conversations.find(conversation);
  std::uint64_t n = number.value_or(it == t_.conversations.end() ? 0 : it->second.current);
  kit::Result<ConversationPages*> found = find_tab(conversation, n);
  if (!found) return found.error();
  return std::move(*t_.remove_page(conversation, static_cast<std::size_t>(n)));
}

kit::Status LiveRegistry::select(std::uint64_t conversation, std::uint64_t number) {
  std::lock_guard lk(m_);
  kit::Result<ConversationPages*> found = find_tab(conversation, number);
  if (!found) return found.error();
  (*found)->current = static_cast<std::size_t>(number);
  (*found)->pages[(*found)->current].last_use = Clock::now();
  return {};
}

bool LiveRegistry::select_address(std::uint64_t conversation, std::string_view address) {
  std::lock_guard lk(m_);
  auto it = t_.conversations.find(conversation);
  if (it == t_.conversations.end()) return false;
  for (std::size_t i = 0; i < it->second.pages.size(); ++i) {
    if (!same_address(it->second.pages[i].address, address)) continue;
    it->second.current = i;
    it->second.pages[i].last_use = Clock::now();
    return true;
  }
  return false;
}

TabList LiveRegistry::tabs(std::uint64_t conversation) {
  TabList list;
  std::lock_guard lk(m_);
  auto it = t_.conversations.find(conversation);
  if (it == t_.conversations.end()) return list;
  for (const LivePage& p : it->second.pages) list.pages.push_back(p.handle);
  list.current = it->second.current;
  return list;
}

bool LiveRegistry::claim_restore(std::string site) {
  std::lock_guard lk(m_);
  return t_.restored_sites.insert(std::move(site)).second;
}

void LiveRegistry::keep_orphan(std::string target) {
  std::lock_guard lk(m_);
  t_.orphans.push_back(std::move(target));
}

void LiveRegistry::give_up_opened(std::string target) {
  std::lock_guard lk(m_);
  lower(t_.opening);
  t_.orphans.push_back(std::move(target));
}

void LiveRegistry::settle_closing(std::string target, bool closed) {
  std::lock_guard lk(m_);
  lower(t_.closing);
  if (!closed) t_.orphans.push_back(std::move(target));
}

std::vector<std::string> LiveRegistry::take_orphans() {
  std::vector<std::string> taken;
  std::lock_guard lk(m_);
  taken.swap(t_.orphans);
  t_.closing += taken.size();
  return taken;
}

std::size_t LiveRegistry::orphan_count() {
  std::lock_guard lk(m_);
  return t_.orphans.size();
}

Tables LiveRegistry::snapshot() {
  std::lock_guard lk(m_);
  return t_;
}

bool same_address(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto strip = [](std::string_view s) {
    s = kit::trim(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return strip(a) == strip(b);
}

}  // namespace browser::live
