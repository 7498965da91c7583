#include <kavora/base/LoopThread.h>

#include <cstdio>
#include <cstdlib>

namespace kavora::base {

boost::asio::execution_context::id LoopThread::id;

LoopThread::Mark::Mark(boost::asio::io_context& io) : loop_(boost::asio::use_service<LoopThread>(io)) {
  loop_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

LoopThread::Mark::~Mark() { loop_.owner_.store(std::thread::id(), std::memory_order_relaxed); }

#ifndef NDEBUG
void AssertOnLoop(const boost::asio::io_context& constIo, std::source_location caller) {
  // Only looked at: the executor and the service registry take no const context.
  auto& io = const_cast<boost::asio::io_context&>(constIo);
  if (io.get_executor().running_in_this_thread()) return;
  // Looked up only off the loop: the service registry takes a lock.
  if (!boost::asio::has_service<LoopThread>(io)) return;
  const std::thread::id owner = boost::asio::use_service<LoopThread>(io).Owner();
  if (owner == std::thread::id() || owner == std::this_thread::get_id()) return;
  std::fprintf(stderr, "%s:%u: %s runs off the thread of its loop\n", caller.file_name(),
               static_cast<unsigned>(caller.line()), caller.function_name());
  std::abort();
}
#endif

}  // namespace kavora::base
