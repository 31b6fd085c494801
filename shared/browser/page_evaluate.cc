#include "shared/browser/page_evaluate.h"

#include <utility>

#include "shared/browser/inject.h"

namespace browser::page {

runtime::Awaitable<kit::Result<json::Value>> evaluate(cdp::Session session, std::string snippet) {
  const std::string property(inject::kProperty);
  json::Value probe = {{"expression", "typeof window." + property}, {"returnByValue", true}};
  auto present = co_await session.send("Runtime.evaluate", std::move(probe));
  if (!present) co_return present.error();
  const json::Value::json_pointer value("/result/value");
  bool installed = present->contains(value) && present->at(value) == "object";
  if (!installed) {
    json::Value install = {{"expression", inject::install_script()}, {"returnByValue", false}};
    auto r = co_await session.send("Runtime.evaluate", std::move(install));
    if (!r) co_return r.error();
    if (auto t = inject::exception_text(*r)) co_return kit::error("the page would not take the automation script: " + *t);
  }
  json::Value run = {{"expression", "(async (s) => { " + snippet + " })(window." + property + ")"},
                     {"awaitPromise", true},
                     {"returnByValue", true}};
  auto r = co_await session.send("Runtime.evaluate", std::move(run));
  if (!r) co_return r.error();
  if (auto t = inject::exception_text(*r)) co_return kit::error(*t);
  if (r->contains(value)) co_return r->at(value);
  co_return json::Value(nullptr);
}

}  // namespace browser::page
