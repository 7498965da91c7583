/*
 * Keeps a thread inside io_.run() through the work guard, even with nothing pending; a
 * std::exception from a handler is logged and run() is entered again, until Stop.
 */
#include <kavora/listener/IoThread.h>

#include <kavora/base/Logger.h>

#include <exception>

namespace kavora::listener {

IoThread::IoThread()
    : guard_(boost::asio::make_work_guard(io_)), thread_([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            base::LogError(e.what());
          }
        }
      }) {}

IoThread::~IoThread() { Stop(); }

void IoThread::Stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kavora::listener
