#include <kavora/network/WriteFlusher.h>

#include <kavora/network/BroadcastLog.h>

#include <boost/asio/post.hpp>

#include <algorithm>

namespace kavora::network {

boost::asio::execution_context::id WriteFlusher::id;

WriteFlusher::WriteFlusher(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      io_(static_cast<boost::asio::io_context&>(context)),
      timer_(io_) {
  jobs_.reserve(group_.size());
}

WriteFlusher::Staging::Staging()
    : bytes(std::make_unique_for_overwrite<char[]>(BroadcastLog::MaxBytes + BroadcastLog::CopySlack)) {
  sizes.reserve(BroadcastLog::MaxEntries);
}

void WriteFlusher::Schedule(std::shared_ptr<Sender> sender) {
  due_.push_back(std::move(sender));
  Arm();
}

void WriteFlusher::List(std::shared_ptr<Sender> sender) {
  listed_.push_back(std::move(sender));
  Arm();
}

void WriteFlusher::EncodeBatches() {
  encoding_.swap(listed_);
  // A group at a time: each sender stages its frames, the group's cipher
  // streams run side by side, then each queues its frames.
  std::array<bool, crypto::AesCfbStream::InterleavedStreams> staged{};
  for (std::size_t first = 0; first < encoding_.size(); first += group_.size()) {
    const std::size_t count = std::min(group_.size(), encoding_.size() - first);
    jobs_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      staged[i] = encoding_[first + i]->StageBatch(group_[i]);
      if (staged[i] && group_[i].cipher != nullptr) jobs_.push_back({group_[i].cipher, group_[i].Bytes()});
    }
    crypto::Encrypter::EncryptInPlaceMany(jobs_);
    for (std::size_t i = 0; i < count; ++i) {
      if (staged[i]) encoding_[first + i]->QueueStaged(group_[i]);
    }
  }
  encoding_.clear();
  ++batch_;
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
  for (const auto& sender : running_) sender->Flush();
  running_.clear();
}

void WriteFlusher::shutdown() {
  // The loop is going away: its connections must not be kept alive by the lists.
  due_.clear();
  running_.clear();
  listed_.clear();
  encoding_.clear();
}

}  // namespace kavora::network
