#include <kavora/base/WorkerPool.h>

#include <kavora/base/UsableCpus.h>

#include <unistd.h>

#include <algorithm>

namespace kavora::base {

std::size_t WorkerPool::DefaultThreads() {
  const std::size_t cpus = UsableCpus();
  return std::clamp<std::size_t>(cpus > 1 ? cpus - 1 : 1, 1, MaxThreads);
}

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, MaxThreads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || jobs_.size() >= MaxQueuedJobs) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Run() {
  // On Linux the nice value is the thread's own. Should it fail, the thread
  // runs at the loop's priority, which only costs the loop some latency.
  const int niceness = nice(Niceness);
  (void)niceness;
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // The job owns its failures; one that escapes must not end the thread.
    }
  }
}

}  // namespace kavora::base
