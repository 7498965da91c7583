#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/Session.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;

namespace {

enum class Layer { Plain, Compressed, Enciphered };

// Compressible text for the compressed case; random bytes elsewhere, which
// never compress and so keep the plain and enciphered cases uncompressed.
std::string BodyFor(Layer layer, std::size_t size) {
  std::string body(size, '\0');
  if (layer == Layer::Compressed) {
    static const std::string_view text = "{\"name\":\"kavora\",\"state\":[1,2,3],\"free\":\"text\"}";
    for (std::size_t i = 0; i < size; ++i) body[i] = text[i % text.size()];
  } else {
    std::mt19937 random(7);
    for (auto& c : body) c = static_cast<char>(random());
  }
  return body;
}

void BM_EncodeFrame(benchmark::State& state) {
  const auto layer = static_cast<Layer>(state.range(0));
  const std::string body = BodyFor(layer, static_cast<std::size_t>(state.range(1)));
  Encrypter cipher;
  Encrypter* use = layer == Layer::Enciphered ? &cipher : nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavora::wire::EncodeFrame(20, body, use));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_DecodeFrame(benchmark::State& state) {
  const auto layer = static_cast<Layer>(state.range(0));
  const std::string body = BodyFor(layer, static_cast<std::size_t>(state.range(1)));
  Encrypter sender;
  // The receiving stream must follow the sender's, so each frame is decoded
  // once: frames are encoded in batches outside the timed part.
  Encrypter receiver(sender.KeyMaterial());
  Encrypter* use = layer == Layer::Enciphered ? &sender : nullptr;
  constexpr std::size_t Batch = 4096;
  std::vector<std::string> frames;
  std::size_t next = Batch;
  for (auto _ : state) {
    if (next == Batch) {
      state.PauseTiming();
      frames.clear();
      for (std::size_t i = 0; i < Batch; ++i) {
        frames.push_back(kavora::wire::EncodeFrame(20, body, use));
        frames.back().pop_back();  // the delimiter
      }
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(kavora::wire::DecodeFrame(frames[next++], receiver));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void FrameArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layer", "body"});
  for (int layer : {0, 1, 2}) {
    for (int size : {12, 1024}) b->Args({layer, size});
  }
}

BENCHMARK(BM_EncodeFrame)->Apply(FrameArgs);
BENCHMARK(BM_DecodeFrame)->Apply(FrameArgs);

// One receiver's batch of `range(1)` enciphered payloads of `range(0)` bytes
// each, framed in one run as the relay does after the cipher pass: random
// bytes, so about one frame in ten of 13 bytes has a byte to stuff.
void BM_EncodePreparedRun(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  const std::string bytes = BodyFor(Layer::Enciphered, size * frames);
  const std::vector<uint32_t> sizes(frames, static_cast<uint32_t>(size));
  std::vector<char> out(frames * MaxFrameBytes(size) + 64);
  for (auto _ : state) {
    const PreparedRun run = EncodePreparedFrames(out, bytes, sizes, true, out.size());
    benchmark::DoNotOptimize(run.written);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
// 13 bytes: a relayed state record.
BENCHMARK(BM_EncodePreparedRun)->ArgNames({"payload", "frames"})->Args({13, 500})->Args({100, 100});

class BenchSession : public kavora::transport::Session {
 public:
  using Session::Session;
  void Start() override {}
};

// Every accept pays one construction on the network thread.
void BM_SessionConstruction(benchmark::State& state) {
  boost::asio::io_context io;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::make_shared<BenchSession>(io));
  }
}
BENCHMARK(BM_SessionConstruction);

}  // namespace
