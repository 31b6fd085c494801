// Two small rules of the browser tool that the page code applies on its behalf: the console level filter and the
// click modifiers. They live in this leaf header so that neither the page code nor the browser tool has to
// include the other. Pure functions, from any thread.
//
//   browser::rules::level_admits("warning", "error") == true
//   browser::rules::click_modifiers({"ControlOrMeta", "Shift"}) == 10
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace browser::rules {

// Severity rank: error 0, warning 1, info 2, debug 3, any other word (case-sensitive) 2.
int level_rank(std::string_view level);

// True when a line of level `line` is listed under the filter level `filter` (its rank is at most the filter's).
bool level_admits(std::string_view filter, std::string_view line);

// The DevTools modifier mask of a click's modifier names: "ControlOrMeta" reads as "Control", then Alt 1,
// Control 2, Meta 4, Shift 8; other names add nothing. Never fails.
std::uint32_t click_modifiers(const std::vector<std::string>& names);

}  // namespace browser::rules
