#include "SteadyClients.h"

#include <kavora/client/Client.h>
#include <kavora/wire/CommandNumber.h>

#include <cstdio>
#include <string>

using namespace kavora::wire;
using namespace kavora::client;

struct SteadyClients::Peer {
  std::unique_ptr<kavora::client::Client> client;
  std::atomic<uint32_t> userId{0};
  std::atomic<uint64_t> sent{0};         // messages this client sent
  std::atomic<uint64_t> received{0};     // messages it received from its neighbour
  std::atomic<uint64_t> outOfOrder{0};
  std::atomic<uint64_t> errors{0};
};

namespace {

// The number after "key": in a message this tool wrote; -1 when absent.
long long Field(const std::string& json, const std::string& key) {
  // The quotes and colon keep a longer key or a plain value from matching; in
  // {"from":3,"seq":41,...} the key seq gives 41, as atoll stops at the comma.
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = json.find(pattern);
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + pattern.size());
}

}  // namespace

SteadyClients::SteadyClients(uint16_t port, int count, std::shared_ptr<const kavora::client::RsaKeyPair> key,
                             std::chrono::milliseconds period)
    : port_(port), count_(count), key_(std::move(key)), period_(period) {}

SteadyClients::~SteadyClients() {
  sending_ = false;
  running_ = false;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void SteadyClients::Start() {
  for (int i = 0; i < count_; ++i) {
    auto peer = std::make_unique<Peer>();
    peer->client = std::make_unique<kavora::client::Client>(key_);
    peer->client->Connect("127.0.0.1", port_);
    peer->userId = peer->client->LoginSequence();
    peers_.push_back(std::move(peer));
  }
  for (int i = 0; i < count_; ++i) threads_.emplace_back([this, i] { Run(i); });
}

void SteadyClients::Run(int index) {
  Peer& self = *peers_[index];
  const int neighbour = (index + count_ - 1) % count_;  // who sends to us
  const uint32_t target = peers_[(index + 1) % count_]->userId;
  uint64_t expected = 0;
  auto nextSend = std::chrono::steady_clock::now();
  try {
    while (running_) {
      const auto now = std::chrono::steady_clock::now();
      if (sending_ && now >= nextSend) {
        const uint64_t seq = self.sent;
        self.client->JsonMessage("{\"soak\":\"steady\",\"from\":" + std::to_string(index) + ",\"seq\":" +
                                 std::to_string(seq) + ",\"private\":[" + std::to_string(target) + "]}");
        self.client->StateUpdate(static_cast<uint16_t>(seq), 2, 3, 4, 5);
        self.sent = seq + 1;
        nextSend = now + period_;
      }
      if (!sending_) {
        // Done once everything the neighbour sent has arrived, or the wait is over.
        if (expected >= peers_[neighbour]->sent || now > drainDeadline_) break;
      }
      auto received = self.client->Receive(std::chrono::milliseconds(5));
      if (!received || received->header != kavora::wire::number::JsonRelay) continue;
      const std::string json = kavora::client::JsonRelayMsg::Parse(received->body).clientJson;
      if (json.rfind("{\"soak\":\"steady\"", 0) != 0) continue;  // flood traffic
      const long long from = Field(json, "from");
      const long long seq = Field(json, "seq");
      if (from != neighbour || seq != static_cast<long long>(expected)) {
        ++self.outOfOrder;
        std::fprintf(stderr, "steady client %d: message from %lld seq %lld, expected from %d seq %llu\n", index,
                     from, seq, neighbour, static_cast<unsigned long long>(expected));
      }
      expected = static_cast<uint64_t>(seq) + 1;
      ++self.received;
    }
  } catch (const std::exception& e) {
    ++self.errors;
    std::fprintf(stderr, "steady client %d failed: %s\n", index, e.what());
  }
}

SteadyClients::Report SteadyClients::Stop(std::chrono::milliseconds wait) {
  // Written before sending_ is cleared: the deadline is not atomic, and the threads read it only
  // after they see the flag false.
  drainDeadline_ = std::chrono::steady_clock::now() + wait;
  sending_ = false;
  for (auto& t : threads_) t.join();
  threads_.clear();
  Report r;
  for (const auto& peer : peers_) {
    r.sent += peer->sent;
    r.received += peer->received;
    r.outOfOrder += peer->outOfOrder;
    r.errors += peer->errors;
    peer->client->Close();
  }
  return r;
}
