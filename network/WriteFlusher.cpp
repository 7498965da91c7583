#include "network/WriteFlusher.h"

#include "network/Session.h"

#include <boost/asio/post.hpp>

namespace network {

boost::asio::execution_context::id WriteFlusher::id;

WriteFlusher::WriteFlusher(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      io_(static_cast<boost::asio::io_context&>(context)),
      timer_(io_) {
  arena_.reserve(MaxBatchBytes);
}

void WriteFlusher::Schedule(std::shared_ptr<Session> session) {
  due_.push_back(std::move(session));
  Arm();
}

WriteFlusher::Kept WriteFlusher::Keep(std::string_view payload) {
  if (kept_ >= MaxBatchedPayloads || arena_.size() + payload.size() > MaxBatchBytes) EncodeBatches();
  const Kept kept{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(payload.size())};
  arena_.append(payload);
  ++kept_;
  return kept;
}

void WriteFlusher::List(std::shared_ptr<Session> session) {
  listed_.push_back(std::move(session));
  Arm();
}

void WriteFlusher::EncodeBatches() {
  encoding_.swap(listed_);
  for (const auto& session : encoding_) session->EncodeBatch();
  encoding_.clear();
  arena_.clear();
  kept_ = 0;
}

void WriteFlusher::Arm() {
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
  // Batches first: their frames leave in this tick's writes.
  EncodeBatches();
  running_.swap(due_);
  for (const auto& session : running_) session->Flush();
  running_.clear();
}

void WriteFlusher::shutdown() {
  // The loop is going away: its sessions must not be kept alive by the lists.
  due_.clear();
  running_.clear();
  listed_.clear();
  encoding_.clear();
}

}  // namespace network
