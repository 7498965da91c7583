#include <kavora/server/LogTicker.h>

#include <kavora/base/Logger.h>

#include <chrono>
#include <exception>

namespace kavora::server {

LogTicker::LogTicker(boost::asio::io_context& io) : timer_(io) { Arm(); }

LogTicker::~LogTicker() { timer_.cancel(); }

void LogTicker::Arm() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    try {
      base::Logger::Instance().ReportSuppressed();
    } catch (const std::exception&) {
      // The next tick tries again.
    }
    Arm();
  });
}

}  // namespace kavora::server
