#pragma once

// A loop run on a thread of its own and marked as a server marks its loop
// (LoopThread::Mark), for tests of what loop-only code does off the loop.

#include <kavora/base/LoopThread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

namespace kavora::test {

class MarkedLoop {
 public:
  MarkedLoop() : guard_(boost::asio::make_work_guard(io_)) {
    std::promise<void> marked;
    thread_ = std::thread([this, &marked] {
      const base::LoopThread::Mark mark(io_);
      marked.set_value();
      io_.run();
    });
    marked.get_future().wait();
  }
  ~MarkedLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& Io() { return io_; }
  // Runs `work` on the loop and waits for it.
  template <typename Work>
  void OnLoop(Work work) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace kavora::test
