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

#include "base/runtime/blocking.h"
#include "base/runtime/bounded_queue.h"
#include "base/runtime/broadcast.h"
#include "base/runtime/mutex.h"
#include "base/runtime/notify.h"
#include "base/runtime/once_cell.h"
#include "base/runtime/queue.h"
#include "base/runtime/reply.h"
#include "base/runtime/select.h"
#include "base/runtime/task.h"
#include "base/runtime/task_group.h"
#include "base/runtime/threads.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "base/runtime/watch.h"
