#include "shared/tools/browser/tabs.h"

#include <utility>
#include <vector>

#include "shared/browser/page.h"
#include "base/kit/text.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/entry.h"
#include "shared/tools/browser/records.h"

namespace tools::browser {
namespace {

constexpr std::string_view kAlreadyOpen =
    "that address was already open, so that tab is now the current one rather than a second copy of it.";
// `new`: the tab already on `url` becomes current; otherwise a new tab, loaded with `url` when one is given.
runtime::Awaitable<ToolOutcome> new_tab(::browser::live::Browser& browser, std::uint64_t conversation, std::optional<std::string> url) {
  if (url) {
    auto reconnecting = browser.reconnect();
    (void)co_await std::move(reconnecting);
    if (browser.select_address(conversation, *url)) co_return co_await list_tabs(browser, std::string(kAlreadyOpen), conversation);
  }
  auto starting = browser.ensure_browser();
  kit::Result<::browser::cdp::Connection> connection = co_await std::move(starting);
  if (!connection) co_return ToolOutcome::failed(connection.error_text());
  // A tab opened on purpose: the conversation's next action has nothing vanished to report.
  auto opening = browser.open_tab(std::move(*connection), conversation);
  kit::Result<::browser::live::PageHandle> tab = co_await std::move(opening);
  if (!tab) co_return ToolOutcome::failed(tab.error_text());
  if (!url) co_return co_await list_tabs(browser, std::nullopt, conversation);

  auto loading = ::browser::page::navigate(*tab, *url);
  kit::Status loaded = co_await std::move(loading);
  if (!loaded) co_return ToolOutcome::failed(loaded.error_text());
  auto noting = browser.note_address(*tab, *url, conversation);
  (void)co_await std::move(noting);
  co_return co_await list_tabs(browser, std::nullopt, conversation);
}

runtime::Awaitable<ToolOutcome> close_tab(::browser::live::Browser& browser, std::uint64_t conversation,
                                     std::optional<std::uint64_t> number) {
  auto reconnecting = browser.reconnect();
  (void)co_await std::move(reconnecting);
  auto closing = browser.close_tab(conversation, number);
  kit::Status closed = co_await std::move(closing);
  if (!closed) co_return ToolOutcome::failed(closed.error_text());
  co_return co_await list_tabs(browser, std::nullopt, conversation);
}

runtime::Awaitable<ToolOutcome> select_tab(::browser::live::Browser& browser, std::uint64_t conversation,
                                      std::optional<std::uint64_t> number) {
  if (!number) co_return ToolOutcome::bad_arguments("Tab index is required");
  auto reconnecting = browser.reconnect();
  (void)co_await std::move(reconnecting);
  kit::Status selected = browser.select_tab(conversation, *number);
  if (!selected) co_return ToolOutcome::failed(selected.error_text());
  co_return co_await list_tabs(browser, std::nullopt, conversation);
}

}  // namespace

runtime::Awaitable<ToolOutcome> list_tabs(::browser::live::Browser& browser, std::optional<std::string> note,
                                     std::uint64_t conversation) {
  auto reconnecting = browser.reconnect();
  (void)co_await std::move(reconnecting);
  ::browser::live::TabList copy = browser.tabs(conversation);
  json::Value listed = json::Value::array();
  for (std::size_t i = 0; i < copy.pages.size(); ++i) {
    auto asking = ::browser::page::target_info(copy.pages[i]);
    kit::Result<::browser::page::Info> info = co_await std::move(asking);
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

runtime::Awaitable<ToolOutcome> tabs(::browser::live::Browser& browser, json::Value args) {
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
