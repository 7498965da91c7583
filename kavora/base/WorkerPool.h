#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavora::base {

// A few threads for work too slow for the run loop (the key blob, the
// signature and the stand-in key pair of a login). Jobs run in no particular
// order; a job reports its result itself, typically by posting to the loop.
class WorkerPool {
 public:
  // More threads than this would only compete with the run loop.
  static constexpr std::size_t MaxThreads = 8;
  // Jobs waiting for a thread; Submit refuses more.
  static constexpr std::size_t MaxQueuedJobs = 4096;
  // How far below the creating thread the workers are scheduled: a burst of
  // logins must not take the run loop's CPU from the sessions it serves.
  static constexpr int Niceness = 10;

  // The CPUs the process may use minus the run loop's, at least one and at
  // most MaxThreads.
  static std::size_t DefaultThreads();

  explicit WorkerPool(std::size_t threads = DefaultThreads());
  // Jobs not started yet are dropped; running ones finish first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, without running it, when MaxQueuedJobs are already waiting. An
  // exception leaving the job is dropped; the thread goes on.
  bool Submit(std::function<void()> job);

  std::size_t ThreadCount() const { return threads_.size(); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kavora::base
