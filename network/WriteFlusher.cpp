#include "network/WriteFlusher.h"

#include "network/Session.h"

#include <boost/asio/post.hpp>

namespace network {

boost::asio::execution_context::id WriteFlusher::id;

WriteFlusher::WriteFlusher(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      io_(static_cast<boost::asio::io_context&>(context)),
      timer_(io_) {}

void WriteFlusher::Schedule(std::shared_ptr<Session> session) {
  due_.push_back(std::move(session));
  if (armed_) return;
  armed_ = true;
  if constexpr (FlushTick.count() == 0) {
    boost::asio::post(io_, [this] { Run(); });
  } else {
    timer_.expires_after(FlushTick);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) Run();
    });
  }
}

void WriteFlusher::Run() {
  armed_ = false;
  running_.swap(due_);
  for (const auto& session : running_) session->Flush();
  running_.clear();
}

void WriteFlusher::shutdown() {
  // The loop is going away: its sessions must not be kept alive by the list.
  due_.clear();
  running_.clear();
}

}  // namespace network
