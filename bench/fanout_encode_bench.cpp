#include <kavora/crypto/AesCfbStream.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/transport/FrameWriter.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/WriteQueue.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;

namespace {

// A relayed state: header byte and a 12-byte body, enciphered per receiver.
const std::string Body(12, '\x21');
constexpr int32_t Header = 6;
constexpr std::size_t QueueLimit = 16 << 20;

std::vector<std::unique_ptr<Encrypter>> Ciphers(int count) {
  std::vector<std::unique_ptr<Encrypter>> ciphers;
  for (int i = 0; i < count; ++i) ciphers.push_back(std::make_unique<Encrypter>(std::string(32, static_cast<char>(i))));
  return ciphers;
}

// One broadcast as each receiver encoding the whole frame and appending it to
// a byte-string queue.
void BM_FanOutEncodeEach(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  auto ciphers = Ciphers(receivers);
  std::vector<std::string> queues(static_cast<std::size_t>(receivers));
  for (auto _ : state) {
    for (int i = 0; i < receivers; ++i) queues[i] += kavora::wire::EncodeFrame(Header, Body, ciphers[i].get());
    state.PauseTiming();
    for (auto& queue : queues) queue.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * receivers);
}
BENCHMARK(BM_FanOutEncodeEach)->Arg(100)->Arg(1000);

// The same broadcast with its payload built once and each receiver's cipher
// layer and stuffing written straight into its chunk queue.
void BM_FanOutSharedPayload(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  auto ciphers = Ciphers(receivers);
  std::vector<std::unique_ptr<kavora::transport::WriteQueue>> queues;
  for (int i = 0; i < receivers; ++i) queues.push_back(std::make_unique<kavora::transport::WriteQueue>(QueueLimit));
  for (auto _ : state) {
    const std::string payload = kavora::wire::EncodePayload(Header, Body);
    for (int i = 0; i < receivers; ++i) kavora::transport::AppendFrame(payload, ciphers[i].get(), *queues[i]);
    state.PauseTiming();
    for (auto& queue : queues) queue->Consume(queue->Size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * receivers);
}
BENCHMARK(BM_FanOutSharedPayload)->Arg(100)->Arg(1000);

// A batch of `range(1)` broadcasts as `range(0)` receivers encode it at the
// flusher's tick: eight at a time, each stages the payloads it gets back to
// back, the eight cipher streams run side by side over them, then each writes
// marker, stuffing and delimiter straight into its chunk queue.
void BM_FanOutBatchPerReceiver(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t Group = AesCfbStream::InterleavedStreams;
  auto ciphers = Ciphers(receivers);
  std::vector<std::unique_ptr<kavora::transport::WriteQueue>> queues;
  for (int i = 0; i < receivers; ++i) queues.push_back(std::make_unique<kavora::transport::WriteQueue>(QueueLimit));
  const std::string payload = kavora::wire::EncodePayload(Header, Body);
  std::vector<std::string> staged(Group);
  std::vector<std::vector<uint32_t>> sizes(Group);
  std::vector<Encrypter::OutgoingJob> jobs;
  for (auto _ : state) {
    for (int first = 0; first < receivers; first += static_cast<int>(Group)) {
      const std::size_t count = std::min<std::size_t>(Group, static_cast<std::size_t>(receivers - first));
      jobs.clear();
      for (std::size_t g = 0; g < count; ++g) {
        staged[g].clear();
        sizes[g].clear();
        for (std::size_t f = 0; f < frames; ++f) {
          staged[g].append(payload);
          sizes[g].push_back(static_cast<uint32_t>(payload.size()));
        }
        jobs.push_back({ciphers[static_cast<std::size_t>(first) + g].get(), staged[g]});
      }
      Encrypter::EncryptInPlaceMany(jobs);
      for (std::size_t g = 0; g < count; ++g) {
        kavora::transport::AppendPreparedFrames(staged[g], sizes[g], true, *queues[static_cast<std::size_t>(first) + g]);
      }
    }
    state.PauseTiming();
    for (auto& queue : queues) queue->Consume(queue->Size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * receivers * static_cast<int64_t>(frames));
}
BENCHMARK(BM_FanOutBatchPerReceiver)->Args({1000, 1})->Args({1000, 40});

// Queuing one small frame behind a backlog of `range(0)` bytes, the way the
// session's byte-string queue did: the write in flight takes the whole
// queue, and a burst's buffer goes back when it is written.
void BM_QueueBehindBacklogString(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  const std::string frame(15, 'f');
  std::string queued;
  std::string inFlight;
  for (auto _ : state) {
    queued += frame;
    if (queued.size() >= backlog) {
      // The write completes: what was in flight goes, the queue takes its place.
      std::string().swap(inFlight);
      inFlight.swap(queued);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueueBehindBacklogString)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

void BM_QueueBehindBacklogChunks(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  const std::string frame(15, 'f');
  kavora::transport::WriteQueue queue(QueueLimit);
  for (auto _ : state) {
    queue.Append(frame);
    if (queue.Size() >= backlog) {
      std::size_t written = 0;
      for (const auto& buffer : queue.Buffers()) written += buffer.size();
      queue.Consume(written);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueueBehindBacklogChunks)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace
