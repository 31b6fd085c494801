#include "shared/tools/browser/tabs.h"

#include <utility>
#include <vector>

#include "shared/browser/page.h"
#include "shared/kit/text.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/entry.h"
#include "shared/tools/browser/records.h"

namespace tools::browser {
namespace {

constexpr std::string_view kAlreadyOpen =
    "that address was already open, so that tab is now the current one rather than a second copy of it.";
constexpr std::string_view kNoTabs = "there are no tabs open";

std::string no_such_tab(std::uint64_t n, std::size_t open) {
  return "there is no tab " + std::to_string(n) + ": " + std::to_string(open) + " open, numbered from 0";
}

// `new`: the tab already on `url` becomes current; otherwise a new tab, loaded with `url` when one is given.
rt::Awaitable<ToolOutcome> new_tab(live::Browser& browser, std::uint64_t conversation, std::optional<std::string> url) {
  if (url) {
    auto reconnecting = browser.reconnect();
    (void)co_await std::move(reconnecting);
    bool found = browser.registry().with([&](live::Tables& t) {
      auto it = t.conversations.find(conversation);
      if (it == t.conversations.end()) return false;
      for (std::size_t i = 0; i < it->second.pages.size(); ++i) {
        if (!live::same_address(it->second.pages[i].address, *url)) continue;
        it->second.current = i;
        it->second.pages[i].last_use = live::Clock::now();
        return true;
      }
      return false;
    });
    if (found) co_return co_await list_tabs(browser, std::string(kAlreadyOpen), conversation);
  }
  auto starting = browser.ensure_browser();
  kit::Result<cdp::Connection> connection = co_await std::move(starting);
  if (!connection) co_return ToolOutcome::failed(connection.error_text());
  // Opened leased only to learn which tab it is; given back at once, so the tab is registered idle.
  auto opening = open_tab(browser, std::move(*connection), conversation, true);
  kit::Result<std::optional<live::PageLease>> opened = co_await std::move(opening);
  if (!opened) co_return ToolOutcome::failed(opened.error_text());
  std::optional<live::PageHandle> tab;
  if (*opened) {
    tab = (*opened)->handle();
    (*opened)->give_back();
  }
  // A tab opened on purpose: the conversation's next action has nothing vanished to report.
  (void)browser.registry().take_gone(conversation);
  if (!url || !tab) co_return co_await list_tabs(browser, std::nullopt, conversation);

  auto loading = page::navigate(*tab, *url);
  kit::Status loaded = co_await std::move(loading);
  if (!loaded) co_return ToolOutcome::failed(loaded.error_text());
  auto noting = browser.note_address(*tab, *url, conversation);
  (void)co_await std::move(noting);
  co_return co_await list_tabs(browser, std::nullopt, conversation);
}

rt::Awaitable<ToolOutcome> close_tab(live::Browser& browser, std::uint64_t conversation,
                                     std::optional<std::uint64_t> number) {
  auto reconnecting = browser.reconnect();
  (void)co_await std::move(reconnecting);
  std::string refusal;
  using Removed = std::optional<live::PageHandle>;
  Removed removed = browser.registry().with([&](live::Tables& t) -> Removed {
    auto it = t.conversations.find(conversation);
    if (it == t.conversations.end()) {
      refusal = kNoTabs;
      return std::nullopt;
    }
    std::uint64_t n = number.value_or(it->second.current);
    if (n >= it->second.pages.size()) {
      refusal = no_such_tab(n, it->second.pages.size());
      return std::nullopt;
    }
    return t.remove_page(conversation, static_cast<std::size_t>(n));
  });
  if (!removed) co_return ToolOutcome::failed(refusal);
  auto closing = close_tabs(browser, {removed->session.targetId});
  co_await std::move(closing);
  removed.reset();
  co_return co_await list_tabs(browser, std::nullopt, conversation);
}

rt::Awaitable<ToolOutcome> select_tab(live::Browser& browser, std::uint64_t conversation,
                                      std::optional<std::uint64_t> number) {
  if (!number) co_return ToolOutcome::bad_arguments("Tab index is required");
  auto reconnecting = browser.reconnect();
  (void)co_await std::move(reconnecting);
  std::string refusal = browser.registry().with([&](live::Tables& t) -> std::string {
    auto it = t.conversations.find(conversation);
    if (it == t.conversations.end()) return std::string(kNoTabs);
    if (*number >= it->second.pages.size()) return no_such_tab(*number, it->second.pages.size());
    it->second.current = static_cast<std::size_t>(*number);
    it->second.pages[it->second.current].last_use = live::Clock::now();
    return "";
  });
  if (!refusal.empty()) co_return ToolOutcome::failed(refusal);
  co_return co_await list_tabs(browser, std::nullopt, conversation);
}

}  // namespace

rt::Awaitable<ToolOutcome> list_tabs(live::Browser& browser, std::optional<std::string> note,
                                     std::uint64_t conversation) {
  auto reconnecting = browser.reconnect();
  (void)co_await std::move(reconnecting);
  struct Copy {
    std::vector<live::PageHandle> pages;
    std::size_t current = 0;
  };
  Copy copy = browser.registry().with([&](live::Tables& t) {
    Copy c;
    auto it = t.conversations.find(conversation);
    if (it == t.conversations.end()) return c;
    for (const live::LivePage& p : it->second.pages) c.pages.push_back(p.handle);
    c.current = it->second.current;
    return c;
  });
  json::Value listed = json::Value::array();
  for (std::size_t i = 0; i < copy.pages.size(); ++i) {
    auto asking = page::target_info(copy.pages[i]);
    kit::Result<page::Info> info = co_await std::move(asking);
    json::Value tab = json::Value::object();
    tab["index"] = i;
    tab["current"] = i == copy.current;
    tab["title"] = info ? info->title : std::string();
    tab["url"] = info ? info->url : std::string();
    listed.push_back(std::move(tab));
  }
  json::Value result = json::Value::object();
  result["tabs"] = std::move(listed);
  if (note) result["note"] = std::move(*note);
  co_return ToolOutcome::success(std::move(result));
}

rt::Awaitable<ToolOutcome> tabs(live::Browser& browser, json::Value args) {
  std::uint64_t conversation = read_whose(args);
  std::optional<TabsArgs> read = read_record<TabsArgs>(args);
  if (!read) co_return ToolOutcome::bad_arguments(kUnreadable);
  std::string op(kit::trim(read->operation));
  if (op.empty())
    co_return ToolOutcome::bad_arguments("no operation, so there is nothing to do. They are list, new, close, select.");
  if (op == "list") co_return co_await list_tabs(browser, std::nullopt, conversation);
  if (op == "new") {
    std::optional<std::string> url;
    if (read->url && !kit::trim(*read->url).empty()) url = std::string(kit::trim(*read->url));
    co_return co_await new_tab(browser, conversation, std::move(url));
  }
  if (op == "close") co_return co_await close_tab(browser, conversation, read->tab);
  if (op == "select") co_return co_await select_tab(browser, conversation, read->tab);
  co_return ToolOutcome::bad_arguments("\"" + op +
                                       "\" is not one of the tab operations. They are list, new, close, select.");
}

}  // namespace tools::browser
