#include "Scenarios.h"

#include <kavora/client/Client.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace kavora::wire;
using namespace kavora::client;

namespace {

using namespace std::chrono_literals;

class Tally {
 public:
  void Add(const std::string& name, uint64_t n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[name] += n;
  }
  // Counts a failed client and says why, the first few times.
  void Error(const std::string& name, const std::exception& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each failure is counted, but only the first five under a name are printed, so a long run
    // does not drown the log.
    if (++counts_[name] <= 5) std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
  }
  Scenarios::Counts Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  Scenarios::Counts counts_;
};

// Waits briefly for the server's answer; true when it closed the connection.
bool ClosedByServer(kavora::client::Client& c, std::chrono::milliseconds wait) {
  const auto until = Scenarios::Clock::now() + wait;
  try {
    while (Scenarios::Clock::now() < until) c.Receive(20ms);
  } catch (const kavora::client::ConnectionClosed&) {
    return true;
  } catch (const kavora::client::ClientError&) {
    // A frame the client cannot read (the server enciphered to a key it
    // never handed over): keep waiting for the close.
    return ClosedByServer(c, std::chrono::duration_cast<std::chrono::milliseconds>(until - Scenarios::Clock::now()));
  }
  return false;
}

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

std::string RandomText(std::mt19937& rng, std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, '\0');
  // The remainder runs from 0 to 63, which covers the 64 letters and never reaches the literal's
  // closing zero.
  for (auto& ch : s) ch = alphabet[rng() % 64];
  return s;
}

template <class Body>
void RunWorkers(int workers, Body body) {
  // The worker number is copied into each thread because the loop goes on changing it. `body` must
  // catch its own exceptions: one that left the thread would end the program.
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back([&, w] { body(w); });
  for (auto& t : threads) t.join();
}

}  // namespace

Scenarios::Scenarios(uint16_t port, std::shared_ptr<const kavora::client::RsaKeyPair> key)
    : port_(port), key_(std::move(key)) {}

Scenarios::Counts Scenarios::Churn(Clock::time_point until, int workers, uint64_t maxLogins) {
  Tally tally;
  std::atomic<uint64_t> logins{0};
  RunWorkers(workers, [&](int w) {
    for (uint64_t i = 0; Clock::now() < until; ++i) {
      try {
        kavora::client::Client c(key_);
        c.Connect("127.0.0.1", port_);
        tally.Add("connects");
        switch ((i + static_cast<uint64_t>(w)) % 3) {
          case 0:
            break;
          case 1:
            if (logins++ < maxLogins) {
              c.LoginSequence();
              tally.Add("logins");
              break;
            }
            [[fallthrough]];
          default:
            c.Expect(kavora::wire::number::Welcome);
            c.Login("key", 2, 0);
            c.Expect(kavora::wire::number::NoAccount);
            tally.Add("login-commands");
            break;
        }
        if (i % 2 == 0) {
          c.Reset();
          tally.Add("resets");
        } else {
          c.Close();
          tally.Add("closes");
        }
      } catch (const std::exception& e) {
        tally.Error("client-errors", e);
      }
    }
  });
  return tally.Take();
}

Scenarios::Counts Scenarios::Garbage(Clock::time_point until, int workers) {
  Tally tally;
  RunWorkers(workers, [&](int w) {
    std::mt19937 rng(static_cast<unsigned>(1234 + w));
    for (uint64_t i = 0; Clock::now() < until; ++i) {
      try {
        kavora::client::Client c(key_);
        c.Connect("127.0.0.1", port_);
        c.Expect(kavora::wire::number::Welcome);
        std::string kind;
        bool expectClose = false;
        switch (i % 6) {
          case 0:  // random bytes, delimiters among them by chance
            kind = "random-bytes";
            c.SendRaw(RandomBytes(rng, 256 + rng() % 8192) + "\x7e");
            break;
          case 1:  // more than the server buffers without a delimiter
            kind = "no-delimiter";
            expectClose = true;
            for (int k = 0; k < 24; ++k) c.SendRaw(std::string(64 * 1024, 'A'));
            break;
          case 2:  // an oversized body in one frame
            kind = "oversized-body";
            expectClose = true;
            c.SendRaw(kavora::wire::Escape(kavora::wire::EncodeU8(kavora::wire::number::JsonMessage) + RandomBytes(rng, 1536 * 1024)) +
                      "\x7e");
            break;
          case 3:  // compressed frames announcing more than they hold
            kind = "lying-compressed";
            for (int k = 0; k < 50; ++k) {
              c.SendRaw(kavora::wire::Escape(std::string("\xf0\xff\xff", 3) + RandomBytes(rng, 64)) + "\x7e");
            }
            break;
          case 4:  // enciphered frames under a key the server never gave
            kind = "undecipherable";
            for (int k = 0; k < 50; ++k) {
              std::string payload(1, '\xf1');
              payload += RandomBytes(rng, 40);
              c.SendRaw(kavora::wire::Escape(payload) + "\x7e");
            }
            break;
          default:  // empty frames and short bodies of every command
            kind = "short-bodies";
            c.SendRaw(std::string(200, '\x7e'));
            for (int header : {1, 2, 4, 7, 8, 12, 17, 19, 20, 224}) {
              c.SendRaw(kavora::wire::EncodeFrame(header, RandomBytes(rng, rng() % 3), nullptr));
            }
            break;
        }
        tally.Add(kind);
        if (expectClose) {
          tally.Add(ClosedByServer(c, 5000ms) ? kind + "-closed-by-server" : kind + "-left-open");
        } else {
          // The server keeps serving: a well-formed request still gets an answer.
          c.Login("key", 2, 0);
          bool answered = false;
          const auto until2 = Clock::now() + 3000ms;
          while (!answered && Clock::now() < until2) {
            try {
              auto r = c.Receive(50ms);
              answered = r && r->header == kavora::wire::number::NoAccount;
            } catch (const kavora::client::ConnectionClosed&) {
              break;
            } catch (const kavora::client::ClientError&) {
              // Garbage that deciphered to StageRequest switched the server's
              // side to a key this client never got: an answer all the same.
              answered = true;
            }
          }
          tally.Add(answered ? kind + "-still-served" : kind + "-not-served");
        }
        if (i % 2) c.Reset(); else c.Close();
      } catch (const std::exception& e) {
        tally.Error("client-errors", e);
      }
    }
  });
  return tally.Take();
}

Scenarios::Counts Scenarios::Flood(Clock::time_point until, int stalled, int flooders, int rate,
                                   std::size_t messageBytes) {
  Tally tally;
  std::vector<std::unique_ptr<kavora::client::Client>> idle;
  for (int i = 0; i < stalled; ++i) {
    auto c = std::make_unique<kavora::client::Client>(key_);
    c->Connect("127.0.0.1", port_);
    c->LoginSequence();
    idle.push_back(std::move(c));  // and never read again
    tally.Add("stalled-clients");
  }
  RunWorkers(flooders, [&](int w) {
    std::mt19937 rng(static_cast<unsigned>(99 + w));
    try {
      kavora::client::Client c(key_);
      c.Connect("127.0.0.1", port_);
      c.LoginSequence();
      const auto period = std::chrono::microseconds(1000000 / std::max(rate, 1));
      auto next = Clock::now();
      while (Clock::now() < until) {
        c.JsonMessage("{\"soak\":\"flood\",\"pad\":\"" + RandomText(rng, messageBytes) + "\"}");
        tally.Add("flood-messages");
        // Its own copies come back too; read them so this one keeps up.
        while (c.Receive(0ms)) {
        }
        next += period;
        std::this_thread::sleep_until(next);
      }
    } catch (const std::exception& e) {
      tally.Error("flooder-errors", e);
    }
  });
  for (auto& c : idle) {
    if (ClosedByServer(*c, 1500ms)) tally.Add("stalled-closed-by-server");
    c->Reset();
  }
  return tally.Take();
}

Scenarios::Counts Scenarios::Cycles(int cycles) {
  Tally tally;
  for (int i = 0; i < cycles; ++i) {
    try {
      kavora::client::Client c(key_);
      c.Connect("127.0.0.1", port_);
      c.Expect(kavora::wire::number::Welcome);
      c.Close();
      tally.Add("cycles");
    } catch (const std::exception& e) {
      tally.Error("cycle-errors", e);
    }
  }
  return tally.Take();
}
