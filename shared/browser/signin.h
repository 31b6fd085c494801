// Saved sign-ins ("jars"): a site's cookies (its host and parent domains) and its origin's local storage, kept
// per site in `browser-auth/<site>/session.json` under the data folder, protected for this user (kit/protect.h;
// plain files written before protection are still read), at most 50 sites, and a jar put back into a tab and its
// restoring script taken out again. Callers: the browser tool's navigate (puts a jar back and refreshes it),
// save_session and forget_session. Nothing is held in memory.
// Thread safety: any task; saves of this process take turns for their file work (it never waits), and a
// write-then-rename keeps readers from a partial jar.
//
//   std::optional<std::string> site = signin::site_key("https://Example.org:8443/x");  // "example.org_8443"
//   kit::Result<std::string> saved = co_await signin::save(state_dir, page.session, address);
//   std::optional<signin::Jar> jar = signin::read_jar(*state_dir, *site);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/browser/cdp.h"
#include "shared/browser/live.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"

namespace browser::signin {

inline constexpr std::size_t kMostJars = 50;

// One saved sign-in.
struct Jar {
  std::string site;      // the site key; equals the folder name
  std::string saved_at;  // UTC, "2026-01-02T03:04:05.000006Z"
  json::Value cookies = json::Value::array();  // the browser's cookie objects, whole
  std::vector<std::pair<std::string, std::string>> local_storage;  // [key, value] in the browser's order
  std::string origin;  // the origin whose local storage this is: "https://example.org:8443"
};

// The folder-safe key of an address's site, or none when the address has no site in it:
//   1. the authority is the text after the first "://" up to the first "/", "?" or "#";
//   2. only what follows its last "@" is kept;
//   3. empty, or dots only: none;
//   4. ASCII letters are lowered, and every character but a-z, 0-9, "-" and "." becomes one "_" (so the port's
//      ":" becomes "_").
std::optional<std::string> site_key(std::string_view address);

// The origin whose local storage a save reads: the scheme lowered, "://", the authority (after its last "@")
// lowered. Only for addresses that have a site key.
std::string origin_of(std::string_view address);

// Whether `site` can name a jar folder: not empty, not dots only, only a-z, 0-9, "-", "." and "_". Every function
// below answers as for a missing jar when it cannot, so a folder outside browser-auth is never touched.
bool names_a_site(std::string_view site);

// The cookies of `cookies` (the array "Storage.getCookies" gives) whose domain, leading dots removed and lowered,
// is the site's host (the key up to its first "_") or a parent domain of it; copied whole, in order.
json::Value cookies_for_site(const json::Value& cookies, std::string_view site);

// The [key, value] pairs of "DOMStorage.getDOMStorageItems"'s `entries`; items that are not an array starting with
// two texts are skipped.
std::vector<std::pair<std::string, std::string>> storage_pairs(const json::Value& entries);

// The time `at` as a jar records it: "%Y-%m-%dT%H:%M:%S" with six fractional digits and a "Z", in UTC.
std::string saved_at_text(std::chrono::system_clock::time_point at);

// The jar's file text before protection: pretty JSON, two-space indentation, fields site, saved_at, cookies,
// local_storage, origin in that order, cookie keys sorted, no newline at the end.
std::string jar_text(const Jar& jar);
// Reads a jar's text: `site`, `saved_at` and `cookies` required, `local_storage` and `origin` read as empty when
// absent, other keys skipped; none on anything else.
std::optional<Jar> parse_jar(std::string_view text);

// Saves the sign-in of the site that `address` names, as the page `page` holds it now, and gives the site key.
// A local storage read that fails keeps the values the site's earlier jar had (its origin too). Errors: "this
// installation does not know where it keeps its files", "that is not an address with a site in it", the cookie
// command's text, "this site has nothing to keep: ...", "the session folder could not be made: {}", "the
// session could not be written: {}", "the session could not be saved: {}".
runtime::Awaitable<kit::Result<std::string>> save(std::optional<std::filesystem::path> state_dir, cdp::Session page,
                                             std::string address);

// The site's jar, or none when it is missing, unreadable, cannot be unprotected or is not a jar.
std::optional<Jar> read_jar(const std::filesystem::path& state_dir, std::string_view site);

// One saved site: its folder name and its jar's saved_at (empty when the jar cannot be read).
struct JarEntry {
  std::string site;
  std::string saved_at;
};
// Every folder (not a link) in browser-auth, in the folder's order; a missing folder gives none.
std::vector<JarEntry> list_jars(const std::filesystem::path& state_dir);

// Removes the site's folder with everything in it; true only when it was a folder (not a link) and is gone.
bool forget_jar(const std::filesystem::path& state_dir, std::string_view site);

// Puts the jar's cookies ("Storage.setCookies" on the browser connection, the jar's cookie objects unchanged) and
// local storage (a new-document script of the tab that writes it only into documents of the jar's origin, its
// identifier kept in the tab's restore_script slot) back for the tab; false when the browser refused a step
// (what was done stays done).
runtime::Awaitable<bool> put_back(live::PageHandle tab, const Jar& jar);

// Takes the identifier out of the tab's restore_script slot and, when it is a non-empty text, removes that script
// as the overload below does.
runtime::Awaitable<void> remove_restore_script(live::PageHandle tab);

// Asks the tab to drop the new-document script `identifier` that put a jar's local storage back (the caller took
// it out of the tab's restore_script slot), so that later documents of the tab are left alone. A refusal is
// ignored. A tab that shows a dialog answers only once the dialog is closed: run it as a task of its own there.
runtime::Awaitable<void> remove_restore_script(cdp::Session tab, std::string identifier);

}  // namespace browser::signin
