#include <kavora/transport/WriteFlusher.h>

#include <kavora/transport/BroadcastLog.h>
#include <kavora/base/Clock.h>
#include <kavora/base/LoopThread.h>

#include <boost/asio/post.hpp>

#include <algorithm>

namespace kavora::transport {

boost::asio::execution_context::id WriteFlusher::id;

WriteFlusher::WriteFlusher(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      io_(static_cast<boost::asio::io_context&>(context)),
      timer_(io_) {
  lanes_.push_back(std::make_unique<Lane>());
  lanes_.front()->jobs.reserve(crypto::AesCfbStream::InterleavedStreams);
}

WriteFlusher::~WriteFlusher() { StopThreads(); }

WriteFlusher::Staging::Staging()
    : bytes(std::make_unique_for_overwrite<char[]>(BroadcastLog::MaxBytes)) {
  sizes.reserve(BroadcastLog::MaxEntries);
}

void WriteFlusher::SetRelayThreads(std::size_t threads) {
  base::AssertOnLoop(io_);
  StopThreads();
  lanes_.resize(1);
  for (std::size_t lane = 1; lane < threads; ++lane) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->jobs.reserve(crypto::AesCfbStream::InterleavedStreams);
  }
  stopping_ = false;
  // A thread takes only batches begun after it: one set again later must
  // not run a batch that is long over.
  for (std::size_t lane = 1; lane < lanes_.size(); ++lane) {
    threads_.emplace_back([this, lane, seen = generation_] { Work(lane, seen); });
  }
}

void WriteFlusher::StopThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WriteFlusher::Schedule(std::shared_ptr<Sender> sender) {
  base::AssertOnLoop(io_);
  due_.push_back(std::move(sender));
  Arm();
}

void WriteFlusher::List(std::shared_ptr<Sender> sender) {
  base::AssertOnLoop(io_);
  listed_.push_back(std::move(sender));
  Arm();
}

void WriteFlusher::EncodeSlice(Lane& lane, std::span<const std::shared_ptr<Sender>> senders, bool write) {
  // A group at a time: each sender stages its frames, the group's cipher
  // streams run side by side, then each queues its frames.
  std::array<bool, crypto::AesCfbStream::InterleavedStreams> staged{};
  for (std::size_t first = 0; first < senders.size(); first += lane.group.size()) {
    const std::size_t count = std::min(lane.group.size(), senders.size() - first);
    lane.jobs.clear();
    for (std::size_t i = 0; i < count; ++i) {
      staged[i] = senders[first + i]->StageBatch(lane.group[i]);
      if (staged[i] && lane.group[i].cipher != nullptr) lane.jobs.push_back({lane.group[i].cipher, lane.group[i].Bytes()});
    }
    crypto::Encrypter::EncryptInPlaceMany(lane.jobs);
    for (std::size_t i = 0; i < count; ++i) {
      if (!staged[i]) continue;
      senders[first + i]->QueueStaged(lane.group[i]);
      // The kernel's copy of the frames is the larger part of what is left.
      if (write) senders[first + i]->WriteAtOnce();
    }
  }
}

void WriteFlusher::EncodeShared(Lane& lane) {
  // A group at a time from the shared position, so that a lane held up (by
  // the kernel's work for its sockets, or by the scheduler) takes fewer.
  const std::size_t group = lane.group.size();
  for (;;) {
    const std::size_t first = nextGroup_.fetch_add(group, std::memory_order_relaxed);
    if (first >= encoding_.size()) return;
    const std::span<const std::shared_ptr<Sender>> senders(encoding_);
    EncodeSlice(lane, senders.subspan(first, std::min(group, senders.size() - first)), true);
  }
}

void WriteFlusher::Work(std::size_t lane, uint64_t seen) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const bool inUse = lane < lanesInUse_;
    lock.unlock();
    if (inUse) EncodeShared(*lanes_[lane]);
    lock.lock();
    if (inUse && --pending_ == 0) done_.notify_one();
  }
}

void WriteFlusher::EncodeBatches() {
  base::AssertOnLoop(io_);
  encoding_.swap(listed_);
  const std::size_t lanes =
      std::clamp<std::size_t>(encoding_.size() / MinSendersPerThread, 1, lanes_.size());
  if (lanes == 1) {
    EncodeSlice(*lanes_.front(), encoding_, false);
  } else {
    {
      std::lock_guard lock(mutex_);
      lanesInUse_ = lanes;
      pending_ = lanes - 1;
      nextGroup_.store(0, std::memory_order_relaxed);
      ++generation_;
    }
    wake_.notify_all();
    EncodeShared(*lanes_.front());
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    ++sharedBatches_;
  }
  for (const auto& sender : encoding_) sender->Settle();
  encoding_.clear();
  ++batch_;
  if (!observers_.empty()) {
    const auto now = base::Clock::TimerNow();
    for (BatchObserver* observer : observers_) observer->BatchEnded(now);
  }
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
  StopThreads();
  // The loop is going away: its connections must not be kept alive by the lists.
  due_.clear();
  running_.clear();
  listed_.clear();
  encoding_.clear();
}

}  // namespace kavora::transport
