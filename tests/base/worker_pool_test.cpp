#include <kavora/base/UsableCpus.h>
#include <kavora/base/WorkerPool.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

using namespace kavora::base;

namespace kavora::base {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ThreadCountFollowsTheCpusTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs three CPUs to narrow the affinity to two";
  // Two of them, as taskset or a service's CPUAffinity would leave: one for
  // the run loop, one worker, whatever the machine has.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const std::size_t usable = UsableCpus();
  const std::size_t workers = WorkerPool::DefaultThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable, 2u);
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(WorkerPool(0).ThreadCount(), 1u);
  EXPECT_EQ(WorkerPool(WorkerPool::MaxThreads + 5).ThreadCount(), WorkerPool::MaxThreads);
}

TEST(WorkerPool, WorkersRunBelowTheCreatingThreadsPriority) {
  // On Linux PRIO_PROCESS with 0 reads the calling thread's own value.
  const int creator = getpriority(PRIO_PROCESS, 0);
  WorkerPool pool(2);
  std::promise<int> seen;
  ASSERT_TRUE(pool.Submit([&] { seen.set_value(getpriority(PRIO_PROCESS, 0)); }));
  auto worker = seen.get_future();
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(worker.get(), std::min(creator + WorkerPool::Niceness, 19));
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), creator) << "the creating thread keeps its own";
}

TEST(WorkerPool, JobsRunConcurrentlyOffTheCallingThreadAndSurviveAThrowingJob) {
  constexpr std::size_t Threads = 3;
  WorkerPool pool(Threads);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job failed"); }));
  // Every thread must be inside a job at once for the latch to open.
  std::latch together(Threads);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (std::size_t i = 0; i < Threads; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      together.arrive_and_wait();
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      if (++done == static_cast<int>(Threads)) finished.set_value();
    }));
  }
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ids.size(), Threads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, QueueLimitRefusesAndDestructionDropsJobsNotStarted) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::promise<void> dropped;
  std::future<void> queueGone = dropped.get_future();
  std::thread releaser;
  {
    WorkerPool pool(1);
    ASSERT_TRUE(pool.Submit([&] {
      started.set_value();
      released.wait();
      ++ran;
    }));
    started.get_future().wait();
    // Every queued job holds a share of this token. With the only thread
    // held by the first job, the last share goes when the destructor drops
    // the queue.
    std::shared_ptr<void> token(nullptr, [&](void*) { dropped.set_value(); });
    for (std::size_t i = 0; i < WorkerPool::MaxQueuedJobs; ++i) ASSERT_TRUE(pool.Submit([&ran, token] { ++ran; }));
    EXPECT_FALSE(pool.Submit([&] { ++ran; }));
    token.reset();
    // The destructor must wait for the running job, so let it go from outside
    // once the queue is gone (or, should it never go, after a while).
    releaser = std::thread([&] {
      queueGone.wait_for(30s);
      release.set_value();
    });
  }
  releaser.join();
  // Only the running job ran; any queued one that slipped in before the stop
  // would show here.
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace kavora::base
