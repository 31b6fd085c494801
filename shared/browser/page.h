// Page operations on an open tab: loading an address and waiting until it has loaded, a step back in its
// history, reading the tab's address and title, answering a dialog or a file chooser, sizing its viewport,
// running a script expression and reading a response body. Callers: the browser tool's actions. Thread safety:
// each call stands alone and takes no lock; any task may call them.
//
//   kit::Status loaded = co_await page::navigate(handle, "https://example.org/");
//   kit::Result<page::Info> info = co_await page::target_info(handle);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/browser/live.h"
#include "base/kit/result.h"
#include "base/runtime/timings.h"

namespace browser::page {

struct Info {
  std::string url;
  std::string title;
};

// Loads `address` in the tab and waits, at most timings().cdp.load_event after the browser answered, for the
// tab's load event. A navigation within the same document (the answer names no loader) is done at once. Errors:
// the command's texts, "{address} could not be loaded: {errorText}", and the event wait's texts.
runtime::Awaitable<kit::Status> navigate(const live::PageHandle& handle, std::string address);

// The tab's address and title as the browser reports them (empty when it gives none), or the command's error.
runtime::Awaitable<kit::Result<Info>> target_info(const live::PageHandle& handle);

// "the browser's history has no earlier entry"
std::string no_earlier_entry();

// One step back in the tab's history, waiting at most timings().cdp.load_event for its load event, or, for an entry
// of the same document, for the main frame's navigation within it: true when the tab moved, false when there is
// nothing before the current entry. Errors: the commands' texts, "the browser did
// not say where it is in its history", "the browser did not say what its history holds", no_earlier_entry().
runtime::Awaitable<kit::Result<bool>> go_back(cdp::Session session);

// Answers the dialog the tab shows: accepted or dismissed, with `prompt_text` for a prompt when given. Errors: the
// command's.
runtime::Awaitable<kit::Status> answer_dialog(cdp::Session session, bool accept, std::optional<std::string> prompt_text);

// Gives the file input element `backend_node_id` the files `paths` (absolute). Errors: the command's.
runtime::Awaitable<kit::Status> set_input_files(cdp::Session session, std::int64_t backend_node_id,
                                           std::vector<std::string> paths);

// Makes the tab's viewport `width` by `height` CSS pixels, not a mobile one, at the screen's own scale. Errors:
// the command's.
runtime::Awaitable<kit::Status> set_viewport(cdp::Session session, std::int64_t width, std::int64_t height);

// Evaluates `expression` in the tab's main frame, awaiting a promise it gives and answering its value by value,
// within `limit`: the browser's reply, its error, or TimedOut.
runtime::Awaitable<cdp::Answer> evaluate_expression(cdp::Session session, std::string expression, runtime::Duration limit);

// The body of a response the tab received, as the browser keeps it.
struct Body {
  std::string text;     // empty when the browser gives none
  bool base64 = false;  // `text` is base64 (a binary body)
};
// The body of the tab's request `request_id`. Errors: the command's.
runtime::Awaitable<kit::Result<Body>> response_body(cdp::Session session, std::string request_id);

}  // namespace browser::page
