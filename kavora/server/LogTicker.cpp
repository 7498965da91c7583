/*
 * Has the logger report its suppressed lines on a one-second tick, and catches standard exceptions
 * so that they do not leave the tick.
 */
#include <kavora/server/LogTicker.h>

#include <kavora/base/Logger.h>

#include <chrono>
#include <exception>

namespace kavora::server {

LogTicker::LogTicker(boost::asio::io_context& io)
    : ticker_(io, std::chrono::seconds(1), [] {
        try {
          base::Logger::Instance().ReportSuppressed();
        } catch (const std::exception&) {
          // The next tick tries again.
        }
      }) {}

}  // namespace kavora::server
