#include "shared/tools/browser/targets.h"

#include <utility>

#include "shared/browser/page_evaluate.h"
#include "base/kit/text.h"

namespace tools::browser {
namespace {

bool is_reference(std::string_view t) {
  if (t.size() < 2 || t[0] != 'e') return false;
  for (char c : t.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string selector_of(std::string_view target) {
  std::string_view trimmed = kit::trim(target);
  std::string selector = is_reference(trimmed) ? "aria-ref=" + std::string(trimmed) : std::string(trimmed);
  return json::Value(std::move(selector)).dump();
}

kit::Result<json::Value> check_answer(kit::Result<json::Value> answer) {
  if (!answer) return answer;
  const json::Value& v = *answer;
  if (v.is_null())
    return kit::error(
        "nothing on this page matches that. Take another snapshot: the page may have navigated, or the control may "
        "only appear after something else.");
  if (v.is_object()) {
    auto blocked = v.find("blocked");
    if (blocked != v.end() && blocked->is_string())
      return kit::error("it cannot be used yet: it is not " + blocked->get<std::string>());
  }
  return answer;
}

runtime::Awaitable<kit::Result<Point>> target_point(const ::browser::live::PageLease& lease, std::string selector) {
  const std::string indent(13, ' ');
  std::string script = "const el = s.querySelector(s.parseSelector(" + selector + "), document, true);\n" + indent +
                       "if (!el) return null;\n" + indent +
                       "const missing = await s.checkElementStates(el, ['visible','stable','enabled']);\n" + indent +
                       "if (missing) return {blocked: missing.missingState};\n" + indent +
                       "el.scrollIntoViewIfNeeded ? el.scrollIntoViewIfNeeded() : "
                       "el.scrollIntoView({block:'center'});\n" +
                       indent + "const r = el.getBoundingClientRect();\n" + indent +
                       "return {x: r.x + r.width / 2, y: r.y + r.height / 2};";
  auto evaluation = ::browser::page::evaluate(lease.handle().session, std::move(script));
  kit::Result<json::Value> raw = co_await std::move(evaluation);
  kit::Result<json::Value> answer = check_answer(std::move(raw));
  if (!answer) co_return answer.error();
  const json::Value& v = *answer;
  if (!v.is_object()) co_return kit::error("the page did not say where that is");
  auto x = v.find("x");
  auto y = v.find("y");
  if (x == v.end() || y == v.end() || !x->is_number() || !y->is_number())
    co_return kit::error("the page did not say where that is");
  co_return Point{x->get<double>(), y->get<double>()};
}

}  // namespace tools::browser
