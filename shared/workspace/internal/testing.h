// Test access to the chosen-folder cache. Only tests include this.
#pragma once

namespace workspace::internal {

// Puts the cache back in its state at start: not yet loaded.
void reset_cache_for_testing();

}  // namespace workspace::internal
