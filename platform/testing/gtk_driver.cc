// The page driver on the gtk backend: real windows and pages, the bridge driven by scripts in the page.
#include "platform/backends/gtk.h"
#include "platform/testing/gtk_window.h"
#include "platform/internal/core.h"
#include "platform/testing/page_driver.h"

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

Answer read_answer(const kit::Result<std::string>& text) {
  if (!text) return Answer{0, false, Json(text.error_text()), text.error_text()};
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return Answer{0, false, Json(*text), *text};
  bool ok = doc.value("ok", false);
  Answer answer{1, ok, ok ? doc["value"] : doc["error"], {}};
  if (!ok) answer.error = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  return answer;
}

class GtkPageDriver : public PageDriver {
 public:
  kit::Result<App> build(Builder& builder, Context context) override {
    auto app = builder.build(std::move(context), gtk::make());
    if (app) app_ = *app;
    return app;
  }
  kit::Status load(const std::string& label, const std::string& url) override {
    auto window = app_->window(label);
    if (!window) {
      WindowOptions options;
      options.label = label;
      options.url = url;
      options.title = label;
      options.inner_size = {480, 360};
      auto made = app_->create_window(options);
      if (!made) return made.error();
      window = *made;
    } else if (auto s = gtk::testing::navigate(*window, url); !s) {
      return s;
    }
    if (!gtk::testing::spin_until([&] { return gtk::testing::loaded(*window, url); }, 20s))
      return kit::error("the page " + url + " did not load");
    return {};
  }
  Answer invoke(const std::string& label, const std::string& command, const Json& args) override {
    auto window = app_->window(label);
    if (!window) return Answer{0, false, Json("no window"), "no window"};
    std::string body = "try { return JSON.stringify({ok: true, value: await window.__qelBridge.invoke(" +
                       internal::json_text(command) + ", " + internal::json_text(args) +
                       ")}); } catch (e) { return JSON.stringify({ok: false, error: String(e)}); }";
    return read_answer(gtk::testing::run_script(*window, body));
  }
  Answer invoke_from_frame(const std::string& label, const std::string& command, const Json& args) override {
    auto window = app_->window(label);
    if (!window) return Answer{0, false, Json("no window"), "no window"};
    std::string body = R"JS(
      const f = document.createElement('iframe');
      f.srcdoc = '<p>a frame</p>';
      const ready = new Promise(r => f.onload = r);
      document.body.appendChild(f);
      await ready;
      try {
        if (f.contentWindow.__qelBridge !== undefined) return JSON.stringify({ok: true, value: 'the frame has a bridge'});
        const channel = f.contentWindow.webkit.messageHandlers.qel;
        const reply = JSON.parse(await channel.postMessage(JSON.stringify({t: '00000000000000000000000000000000',
                                                                          c: )JS" +
                       internal::json_text(command) + ", a: " + internal::json_text(args) + R"JS(})));
        return JSON.stringify(reply.ok ? {ok: true, value: reply.value} : {ok: false, error: reply.error});
      } catch (e) {
        return JSON.stringify({ok: false, error: 'the frame could not post: ' + String(e)});
      } finally {
        f.remove();
      })JS";
    return read_answer(gtk::testing::run_script(*window, body));
  }
  bool wait_until(const std::function<bool()>& done) override { return gtk::testing::spin_until(done, 10s); }

 private:
  std::optional<App> app_;
};

}  // namespace

std::unique_ptr<PageDriver> make_page_driver() { return std::make_unique<GtkPageDriver>(); }

}  // namespace platform::testing
