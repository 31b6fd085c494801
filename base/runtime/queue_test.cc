#include "base/runtime/queue.h"

#include <chrono>
#include <map>
#include <vector>

#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/time.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using QueueTest = testing::RuntimeTest;

Awaitable<std::vector<int>> drain(QueueReceiver<int>& rx) {
  std::vector<int> got;
  while (std::optional<int> v = co_await rx.receive()) got.push_back(*v);
  co_return got;
}

TEST_F(QueueTest, DeliversInOrderAndEndsWhenTheLastSenderIsGone) {
  auto queue = unbounded_queue<int>();
  auto& tx = queue.first;
  auto& rx = queue.second;
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  ASSERT_TRUE(tx.send(3));
  tx.release();
  auto reader = spawn(ex(), drain(rx));
  EXPECT_FALSE(run(timeout(20ms, reader.join())));  // tx2 still lives
  ASSERT_TRUE(tx2.send(4));
  tx2.release();
  kit::Result<std::vector<int>> got = run(reader.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(QueueTest, SendersSeeThatTheReceiverIsGone) {
  auto queue = unbounded_queue<int>();
  auto& tx = queue.first;
  auto& rx = queue.second;
  auto watcher = spawn(ex(), tx.closed());
  EXPECT_FALSE(tx.is_closed());
  EXPECT_FALSE(run(timeout(20ms, tx.closed())));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(5));
  EXPECT_TRUE(run(watcher.join()));
}

TEST_F(QueueTest, ClosingKeepsWhatIsQueuedButRefusesMore) {
  auto queue = unbounded_queue<int>();
  auto& tx = queue.first;
  auto& rx = queue.second;
  ASSERT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST_F(QueueTest, CancelledReceiveTakesNothing) {
  auto queue = unbounded_queue<int>();
  auto& tx = queue.first;
  auto& rx = queue.second;
  EXPECT_FALSE(run(timeout(10ms, rx.receive())));
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(run(rx.receive()), 9);
}

Awaitable<void> produce(QueueSender<std::pair<int, int>> tx, int id, int count) {
  for (int i = 0; i < count; ++i) {
    if (!tx.send({id, i})) co_return;
    if (i % 50 == 0) co_await sleep(0ms);
  }
}

TEST_F(QueueTest, ManyProducersKeepEachOnesOrder) {
  auto queue = unbounded_queue<std::pair<int, int>>();
  auto& tx = queue.first;
  auto& rx = queue.second;
  std::vector<TaskHandle<void>> producers;
  for (int id = 0; id < 4; ++id) producers.push_back(spawn(ex(), produce(tx, id, 500)));
  tx.release();
  std::map<int, int> next;
  int total = 0;
  run([&]() -> Awaitable<void> {
    while (auto item = co_await rx.receive()) {
      EXPECT_EQ(item->second, next[item->first]++);
      ++total;
    }
  }());
  EXPECT_EQ(total, 2000);
}

}  // namespace
}  // namespace runtime
