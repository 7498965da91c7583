#pragma once

// Which thread runs an io_context's loop, and the check of debug builds that
// loop-only code runs there.
//
// The owner of a loop marks the thread that runs it (a Mark, for as long as
// it runs). AssertOnLoop(io) then aborts with the caller's name when it is
// called on another thread while the mark stands, unless that thread is
// inside io's run(). Before a mark is made and after it goes, any thread
// passes: a test that drives objects from its own thread before a loop runs,
// or that runs the loop itself a step at a time, is never stopped, and every
// loop of a process has a mark of its own. In builds with NDEBUG,
// AssertOnLoop is empty.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <source_location>
#include <thread>

namespace kavora::base {

class LoopThread : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit LoopThread(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

  // The calling thread runs `io`'s loop until the mark goes.
  class Mark {
   public:
    explicit Mark(boost::asio::io_context& io);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    LoopThread& loop_;
  };

  // The marked thread; a default id while none is marked.
  std::thread::id Owner() const { return owner_.load(std::memory_order_relaxed); }

 private:
  void shutdown() override {}

  std::atomic<std::thread::id> owner_{};
};

#ifdef NDEBUG
inline void AssertOnLoop(const boost::asio::io_context& /*io*/) {}
#else
void AssertOnLoop(const boost::asio::io_context& io, std::source_location caller = std::source_location::current());
#endif

}  // namespace kavora::base
