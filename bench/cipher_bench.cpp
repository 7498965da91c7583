/*
 * Compares ways of encrypting short messages: the Crypto++ CFB mode, AesCfbStream with either
 * engine, OpenSSL when built in, and the Encrypter class. A second group encrypts for 1000
 * separately keyed streams, once stream by stream and once through a single ProcessMany call.
 * Ciphers and buffers are set up before the timed loop, and the cipher state carries on from one
 * iteration to the next.
 */
#include <kavora/crypto/AesCfbStream.h>
#include <kavora/crypto/Encrypter.h>

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/modes.h>

#ifdef KAVORA_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

#include <memory>
#include <string>
#include <vector>

using namespace kavora::crypto;

namespace {

// What a relayed frame's cipher layer covers: header byte and a 12-byte body.
void CipherArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes");
  for (int size : {13, 64, 1024}) b->Arg(size);
}

// Both are 16 bytes, the AES-128 key size and the AES block size; the cipher calls take bare
// pointers, so a shorter string would be read past its end.
const std::string Key(16, '\x11');
const std::string Iv(16, '\x22');

const CryptoPP::byte* Bytes(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }
CryptoPP::byte* Bytes(std::string& s) { return reinterpret_cast<CryptoPP::byte*>(s.data()); }

// Call this after the timed loop, when the iteration count is final: 1000 iterations of 13 bytes
// report 13000 bytes.
void Count(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_CfbLibraryMode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption mode;
  // Feedback of a whole 16-byte block makes this CFB-128, the mode the OpenSSL benchmark also
  // uses, so their figures compare.
  mode.SetKey(Bytes(Key), Key.size(),
              CryptoPP::MakeParameters(CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(Bytes(Iv), Iv.size()))(
                  CryptoPP::Name::FeedbackSize(), static_cast<int>(CryptoPP::AES::BLOCKSIZE)));
  std::string bytes(size, 'x');
  for (auto _ : state) {
    // Encrypts in place, so each iteration takes the previous output as its input; the work
    // depends on the size, not on the content.
    mode.ProcessData(Bytes(bytes), Bytes(bytes), size);
    benchmark::DoNotOptimize(bytes.data());
  }
  Count(state, size);
}
BENCHMARK(BM_CfbLibraryMode)->Apply(CipherArgs);

// The engine comes from the registrations below, which run this same body once per engine.
void BM_CfbStream(benchmark::State& state, AesCfbStream::Engine engine) {
  const auto size = static_cast<std::size_t>(state.range(0));
  AesCfbStream stream(AesCfbStream::Direction::Encrypt, Bytes(Key), Bytes(Iv), engine);
  std::string bytes(size, 'x');
  for (auto _ : state) {
    stream.Process(Bytes(bytes), Bytes(bytes), size);
    benchmark::DoNotOptimize(bytes.data());
  }
  Count(state, size);
}
BENCHMARK_CAPTURE(BM_CfbStream, aes_instructions, AesCfbStream::Engine::Best)->Apply(CipherArgs);
BENCHMARK_CAPTURE(BM_CfbStream, portable_block, AesCfbStream::Engine::Portable)->Apply(CipherArgs);

#ifdef KAVORA_BENCH_OPENSSL
void BM_CfbEvp(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_128_cfb128(), nullptr, Bytes(Key), Bytes(Iv));
  std::string bytes(size, 'x');
  int produced = 0;
  for (auto _ : state) {
    // CFB works as a stream cipher and holds no bytes back, so output is as long as input and no
    // finalising call is needed.
    EVP_EncryptUpdate(context, Bytes(bytes), &produced, Bytes(bytes), static_cast<int>(size));
    benchmark::DoNotOptimize(bytes.data());
  }
  EVP_CIPHER_CTX_free(context);
  Count(state, size);
}
BENCHMARK(BM_CfbEvp)->Apply(CipherArgs);
#endif

// A relay's batch: each receiver's stream, keyed on its own, given its whole
// batch of frames (40 frames of 13 bytes, or a few) in one go; the iteration
// covers every receiver.
constexpr std::size_t BatchStreams = 1000;

void BatchArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes");
  for (int size : {520, 64}) b->Arg(size);
}

// Owns the streams and buffers; the jobs only point into them, so they must not outlive this
// object.
struct Receivers {
  std::vector<std::unique_ptr<AesCfbStream>> streams;
  std::vector<std::string> bytes;
  std::vector<AesCfbStream::Job> jobs;

  explicit Receivers(std::size_t size) {
    for (std::size_t i = 0; i < BatchStreams; ++i) {
      std::string key = Key;
      // The low and high byte of the index make each key distinct: stream 300 gets 0x2C and 0x01
      // as its first two bytes.
      key[0] = static_cast<char>(i);
      key[1] = static_cast<char>(i >> 8);
      streams.push_back(std::make_unique<AesCfbStream>(AesCfbStream::Direction::Encrypt, Bytes(key), Bytes(Iv)));
      bytes.emplace_back(size, 'x');
    }
    // A separate loop, because growing the vector of strings may move them, which could leave
    // pointers taken earlier dangling.
    for (std::size_t i = 0; i < BatchStreams; ++i) {
      jobs.push_back({streams[i].get(), Bytes(bytes[i]), Bytes(bytes[i]), size});
    }
  }
};

void CountBatch(benchmark::State& state, std::size_t size) {
  Count(state, size * BatchStreams);
  // The rate counts streams per second over all iterations and the inversion turns it into time
  // per stream: a 2 ms iteration shows as 2 microseconds.
  state.counters["per_stream"] = benchmark::Counter(static_cast<double>(BatchStreams),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_CfbBatchEachStream(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Receivers receivers(size);
  for (auto _ : state) {
    for (const AesCfbStream::Job& job : receivers.jobs) job.stream->Process(job.in, job.out, job.size);
    // Makes the compiler treat the buffers as read, so the writes made through the job pointers
    // are not dropped.
    benchmark::ClobberMemory();
  }
  CountBatch(state, size);
}
BENCHMARK(BM_CfbBatchEachStream)->Apply(BatchArgs);

void BM_CfbBatchProcessMany(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Receivers receivers(size);
  for (auto _ : state) {
    // Takes the same jobs as the stream-by-stream benchmark, so the difference between the two is
    // the effect of batching.
    AesCfbStream::ProcessMany(receivers.jobs);
    benchmark::ClobberMemory();
  }
  CountBatch(state, size);
}
BENCHMARK(BM_CfbBatchProcessMany)->Apply(BatchArgs);

// The per-frame call the session makes, with its allocation.
void BM_EncrypterEncrypt(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Key and IV go in as one 32-byte string, key first.
  Encrypter cipher(Key + Iv);
  const std::string bytes(size, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(cipher.Encrypt(bytes));
  Count(state, size);
}
BENCHMARK(BM_EncrypterEncrypt)->Apply(CipherArgs);

}  // namespace
