#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace kavora::listener {

// An io_context run on a thread of its own, for a listener that must answer
// while the run loop is busy or stalled (the health endpoints). The thread
// starts with the object and runs until Stop; an exception that leaves a
// handler is logged and the thread goes on. Signals the process holds back
// stay held on it (it inherits the creating thread's mask).
class IoThread {
 public:
  IoThread();
  // Stops and joins the thread, then drops the handlers still waiting.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& Context() { return io_; }
  // Stops the io_context and waits for the thread; what was waiting never
  // runs. Idempotent; not from the thread itself.
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace kavora::listener
