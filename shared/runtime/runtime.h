// The async runtime kit in one include: the runtime and its blocking pool, tasks, sleeps and time
// limits, task groups, every waiting primitive, and the timings record. Each piece has its own header with its
// own notes. Two rules for coroutines built on it (g++ 12):
//   1. Never put co_await inside an argument list or initializer (`f(co_await x)`, `T t(co_await
//      this_coro::executor, ...)`): name the awaited value first. g++ 12 can free such a frame's
//      locals early; select() was hit by it before it was written this way.
//   2. Never pass a braced list as an argument inside a co_await expression; name the value first.
// Every wait of the kit (and sleep/timeout) ends with operation_aborted when its task is cancelled,
// and also checks on resuming, so a cancelled task runs nothing after its suspension point.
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
#include "shared/runtime/task_group.h"
#include "shared/runtime/threads.h"
#include "shared/runtime/time.h"
#include "shared/runtime/timings.h"
#include "shared/runtime/watch.h"
