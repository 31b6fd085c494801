// The async runtime kit in one include: the runtime and its blocking pool, tasks, sleeps and time
// limits, and every waiting primitive. Each piece has its own header with its own notes.
#pragma once

#include "shared/runtime/blocking.h"
#include "shared/runtime/bounded_queue.h"
#include "shared/runtime/broadcast.h"
#include "shared/runtime/mutex.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/once_cell.h"
#include "shared/runtime/queue.h"
#include "shared/runtime/reply.h"
#include "shared/runtime/select.h"
#include "shared/runtime/task.h"
#include "shared/runtime/threads.h"
#include "shared/runtime/time.h"
#include "shared/runtime/timings.h"
#include "shared/runtime/watch.h"
