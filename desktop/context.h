// The program's generated context: the compiled-in configuration (app.json), the permission sets and grants
// (capabilities.json) and the embedded pages, all built into the binary. The shell builds it once at start, on a
// thread of its own. Thread safety: a pure function of the embedded bytes.
#pragma once

#include "platform/context.h"
#include "base/kit/result.h"

namespace desktop {

// Parses the embedded files into a context; an error names the file that does not read.
kit::Result<platform::Context> generated_context();

}  // namespace desktop
