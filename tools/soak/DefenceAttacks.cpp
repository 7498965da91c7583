#include "DefenceAttacks.h"

#include "AttackKit.h"

#include <kavora/client/Client.h>
#include <kavora/client/ProfileRecord.h>
#include <kavora/client/RsaKeyPair.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Frame.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

using namespace kavora::wire;

namespace rows {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {

std::string ChangesRequest(uint32_t id) {
  std::string body;
  for (const uint32_t v : {id, 0u}) {
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((v >> shift) & 0xFF);
  }
  return kavora::wire::EncodeFrame(number::UserChangesRequest, body, nullptr);
}

// Lines of the log holding `what`, and the most of them within one second
// of its time stamps.
struct LineCount {
  uint64_t lines = 0;
  uint64_t bytes = 0;
  uint64_t mostInASecond = 0;
  uint64_t mostBytesInASecond = 0;
};

LineCount CountLines(const kavora::harness::ServerProcess& server, const std::string& what) {
  LineCount count;
  std::map<std::string, std::pair<uint64_t, uint64_t>> bySecond;
  for (const std::string& line : server.LogLines()) {
    if (line.find(what) == std::string::npos) continue;
    ++count.lines;
    count.bytes += line.size() + 1;
    auto& second = bySecond[line.substr(0, 19)];
    ++second.first;
    second.second += line.size() + 1;
  }
  for (const auto& [second, n] : bySecond) {
    count.mostInASecond = std::max(count.mostInASecond, n.first);
    count.mostBytesInASecond = std::max(count.mostBytesInASecond, n.second);
  }
  return count;
}

// A connection from `from` logged in with raw frames, what came back read.
std::unique_ptr<tcp::socket> RawLoggedIn(boost::asio::io_context& io, uint16_t port, const std::string& from,
                                         const Key& key) {
  auto socket = Open(io, port, from);
  Write(*socket, RawLogin(key));
  std::this_thread::sleep_for(300ms);
  Pump(*socket);
  return socket;
}

void SetLines(SharedCounts& counts, const std::string& name, const LineCount& c) {
  counts.Set(name + "-lines", c.lines);
  counts.Set(name + "-most-lines-in-a-second", c.mostInASecond);
  counts.Set(name + "-most-bytes-in-a-second", c.mostBytesInASecond);
}

struct HttpAnswer {
  int status = 0;
  std::string body;
  bool frameDenied = false;
};

std::optional<HttpAnswer> HttpGet(uint16_t port, const std::string& target, const std::string& host,
                                  const std::string& token) {
  namespace http = boost::beast::http;
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(5s);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, host);
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();
    return HttpAnswer{static_cast<int>(response.result_int()), response.body(),
                      response["X-Frame-Options"] == "DENY"};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

uint16_t& DefenceAdminPort() {
  static uint16_t port = 0;
  return port;
}

Counts LogFlood(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key) {
  const uint16_t port = server.Port();
  SharedCounts counts;
  // The flooder: 10,000 requests a second from 127.0.0.8 until it is closed.
  std::thread flooder([&] {
    try {
      boost::asio::io_context io;
      auto socket = RawLoggedIn(io, port, "127.0.0.8", key);
      std::string batch;
      for (int i = 0; i < 100; ++i) batch += ChangesRequest(1);
      while (Clock::now() < until) {
        if (!Write(*socket, batch) || !Pump(*socket)) {
          counts.Add("flooder-closed");
          return;
        }
        counts.Add("flood-requests", 100);
        std::this_thread::sleep_for(10ms);
      }
    } catch (const std::exception&) {
      counts.Add("flooder-errors");
    }
  });
  // The joiner: once the flood runs, 100 profiles asked for at once.
  try {
    std::this_thread::sleep_for(500ms);
    boost::asio::io_context io;
    auto socket = RawLoggedIn(io, port, "127.0.0.7", key);
    std::string join;
    for (uint32_t id = 1; id <= 100; ++id) join += ChangesRequest(id);
    Write(*socket, join);
    std::this_thread::sleep_until(until);
    counts.Set("joiner-connected", Pump(*socket).has_value());
  } catch (const std::exception&) {
    counts.Add("joiner-errors");
  }
  flooder.join();
  // The last count comes within a second of the cut.
  std::this_thread::sleep_for(1500ms);
  counts.Set("joiner-receive-lines", CountLines(server, "INFO: Receive: 0x0000000c 8byte from 127.0.0.7").lines);
  SetLines(counts, "flooder-receive", CountLines(server, "8byte from 127.0.0.8"));
  SetLines(counts, "limit", CountLines(server, "Receive limit exceeded"));
  counts.Set("flooder-suppressed-lines", CountLines(server, "Suppressed").lines);
  counts.Set("banished-lines", CountLines(server, "Banished session").lines);
  return counts.Take();
}

Counts BigJson(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key) {
  SharedCounts counts;
  try {
    kavora::client::Client sender(key);
    sender.Connect("127.0.0.1", server.Port());
    sender.LoginSequence();
    const std::string text = "{\"text\":\"" + std::string(100 * 1024, 'j') + "\"}";
    while (Clock::now() < until) {
      sender.JsonMessage(text);
      counts.Add("messages");
      for (const auto next = Clock::now() + 1s; Clock::now() < next;) sender.Receive(100ms);
    }
  } catch (const std::exception&) {
    counts.Add("sender-errors");
  }
  const LineCount json = CountLines(server, "INFO: Receive JSON: ");
  SetLines(counts, "json", json);
  counts.Set("json-log-bytes", json.bytes);
  counts.Set("cut-lines", CountLines(server, "[cut: ").lines);
  return counts.Take();
}

Counts ListEgress(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key) {
  const uint16_t port = server.Port();
  SharedCounts counts;
  std::atomic<uint64_t> users{0};
  const auto fillUntil = Clock::now() + 90s;
  // 64 connections register over and over: 100,000 users.
  {
    std::vector<std::thread> fillers;
    for (int i = 0; i < 64; ++i) {
      fillers.emplace_back([&, i] {
        try {
          boost::asio::io_context io;
          auto socket = Open(io, port, "127.0.1." + std::to_string(1 + i));
          const std::string registerFrame = kavora::wire::EncodeFrame(number::Register, key->PublicKeyDer(), nullptr);
          std::string batch;
          for (int n = 0; n < 8; ++n) batch += registerFrame;
          while (users.load() < 100000 && Clock::now() < fillUntil) {
            if (!Write(*socket, batch)) break;
            users += 8;
            std::this_thread::sleep_for(20ms);
            if (!Pump(*socket)) break;
          }
          for (int n = 0; n < 20; ++n) {
            std::this_thread::sleep_for(50ms);
            if (!Pump(*socket)) break;
          }
        } catch (const std::exception&) {
          counts.Add("filler-errors");
        }
      });
    }
    for (auto& t : fillers) t.join();
  }
  counts.Set("registers-sent", users.load());
  // 48 connections, an empty ProfileUpdate a second each, for ten seconds.
  std::atomic<uint64_t> drawn{0};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> askers;
  const auto askFrom = Clock::now();
  const auto askUntil = std::max(until, askFrom + 10s);
  for (int i = 0; i < 48; ++i) {
    askers.emplace_back([&, i] {
      try {
        boost::asio::io_context io;
        auto socket = RawLoggedIn(io, port, "127.0.2." + std::to_string(1 + i), key);
        const std::string ask = kavora::wire::EncodeFrame(number::ProfileUpdate, "", nullptr);
        auto next = Clock::now();
        while (Clock::now() < askUntil) {
          if (Clock::now() >= next) {
            if (!Write(*socket, ask)) break;
            sent += ask.size();
            next += 1s;
          }
          const auto got = Pump(*socket);
          if (!got) break;
          drawn += *got;
          std::this_thread::sleep_for(10ms);
        }
      } catch (const std::exception&) {
        counts.Add("asker-errors");
      }
    });
  }
  for (auto& t : askers) t.join();
  counts.Set("askers-bytes-sent", sent.load());
  counts.Set("askers-bytes-drawn", drawn.load());
  const auto askSeconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(askUntil - askFrom).count());
  counts.Set("ask-seconds", static_cast<uint64_t>(askSeconds));
  counts.Set("drawn-per-second-per-asker", drawn.load() / 48 / static_cast<uint64_t>(askSeconds));
  return counts.Take();
}

Counts StatusFlood(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key&) {
  SharedCounts counts;
  boost::asio::io_context io;
  const udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), server.Port());
  // 400 sources: 127.0.3.1 to .250 and 127.0.4.1 to .150.
  std::vector<std::unique_ptr<udp::socket>> sources;
  for (int i = 0; i < 400; ++i) {
    const std::string address = i < 250 ? "127.0.3." + std::to_string(1 + i) : "127.0.4." + std::to_string(i - 249);
    sources.push_back(
        std::make_unique<udp::socket>(io, udp::endpoint(boost::asio::ip::make_address(address), 0)));
  }
  for (auto& s : sources) s->non_blocking(true);
  udp::socket querier(io, udp::endpoint(boost::asio::ip::make_address("127.0.5.1"), 0));
  querier.non_blocking(true);
  const char query = static_cast<char>(number::StatusRequest);
  char sink[2048];
  std::size_t at = 0;
  int asked = 0;
  int answered = 0;
  uint64_t floodSent = 0;
  uint64_t floodAnswered = 0;
  auto nextAsk = Clock::now() + 1s;
  const auto askUntil = std::max(until, Clock::now() + 11s);
  Clock::time_point askedAt{};
  bool waiting = false;
  // The flood is spread as datagrams from 400 hosts arrive: four a
  // millisecond, each source ten times a second.
  while (Clock::now() < askUntil) {
    for (int n = 0; n < 4; ++n, at = (at + 1) % sources.size()) {
      boost::system::error_code error;
      sources[at]->send_to(boost::asio::buffer(&query, 1), target, 0, error);
      ++floodSent;
      udp::endpoint from;
      while (sources[at]->receive_from(boost::asio::buffer(sink), from, 0, error) > 0 && !error) ++floodAnswered;
    }
    boost::system::error_code error;
    udp::endpoint from;
    if (waiting && querier.receive_from(boost::asio::buffer(sink), from, 0, error) > 0 && !error) {
      ++answered;
      waiting = false;
    }
    if (waiting && Clock::now() - askedAt > 200ms) waiting = false;
    std::this_thread::sleep_for(500us);
    if (asked < 40 && Clock::now() >= nextAsk) {
      querier.send_to(boost::asio::buffer(&query, 1), target, 0, error);
      ++asked;
      askedAt = Clock::now();
      waiting = true;
      nextAsk += 250ms;
    }
    std::this_thread::sleep_for(500us);
  }
  counts.Set("flood-queries", floodSent);
  counts.Set("flood-answers", floodAnswered);
  counts.Set("querier-asked", static_cast<uint64_t>(asked));
  counts.Set("querier-answered", static_cast<uint64_t>(answered));
  return counts.Take();
}

Counts FullRetry(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key) {
  SharedCounts counts;
  // The last place taken by a logged-in holder: the server is full.
  auto holder = std::make_unique<kavora::client::Client>(key);
  holder->Connect("127.0.0.1", server.Port());
  holder->LoginSequence();
  uint64_t refused = 0;
  for (int i = 0; i < 30; ++i) {
    refused += Probe(server.Port(), "127.0.0.10") == 0;
    std::this_thread::sleep_for(250ms);
  }
  counts.Set("retries-refused", refused);
  holder->Close();
  holder.reset();
  // The player gets in as soon as the place is free.
  const auto freed = Clock::now();
  int first = 0;
  while (first != 1 && Clock::now() < std::max(until, freed + 10s)) {
    first = Probe(server.Port(), "127.0.0.10");
    if (first != 1) std::this_thread::sleep_for(250ms);
  }
  counts.Set("admitted-after-place-freed", first == 1);
  counts.Set("admitted-after-ms",
             static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - freed).count()));
  counts.Set("autoban-lines", CountLines(server, "Autoban of").lines);
  return counts.Take();
}

Counts SmallKey(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key) {
  SharedCounts counts;
  const auto small = kavora::client::RsaKeyPair::Generate(512);
  try {
    boost::asio::io_context io;
    auto socket = Open(io, server.Port(), "127.0.0.11");
    const std::string smallRegister = kavora::wire::EncodeFrame(number::Register, small->PublicKeyDer(), nullptr);
    for (int i = 0; i < 20; ++i) Write(*socket, smallRegister);
    std::this_thread::sleep_for(500ms);
    counts.Set("connection-open-after-small-keys", Pump(*socket).has_value());
    // The connection goes on: a usable key logs in on it.
    Write(*socket, kavora::wire::EncodeFrame(number::Register, key->PublicKeyDer(), nullptr));
    std::this_thread::sleep_for(500ms);
    counts.Set("usable-key-answered-bytes", Pump(*socket).value_or(0));
  } catch (const std::exception&) {
    counts.Add("errors");
  }
  // The users the store holds: the list a fresh player gets.
  try {
    kavora::client::Client probe(key);
    probe.Connect("127.0.0.1", server.Port());
    probe.LoginSequence();
    probe.ProfileUpdate(kavora::client::ProfileRecord());
    uint64_t listed = 0;
    for (const auto stop = Clock::now() + 2s; Clock::now() < stop;) {
      if (auto r = probe.Receive(100ms)) listed += r->header == number::UserRevision;
    }
    counts.Set("users-listed", listed);
  } catch (const std::exception&) {
    counts.Add("probe-errors");
  }
  counts.Set("small-key-error-lines", CountLines(server, "RSA").lines);
  std::this_thread::sleep_until(until);
  return counts.Take();
}

Counts Names(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key) {
  SharedCounts counts;
  const uint16_t admin = DefenceAdminPort();
  std::string token;
  std::ifstream(server.Directory() / "admin_token") >> token;
  try {
    kavora::client::Client player(key);
    player.Connect("127.0.0.1", server.Port());
    const uint32_t me = player.LoginSequence();
    player.ProfileUpdate(kavora::client::ProfileRecord().Name("op\xff\xc2\x9b[2J\xc2\x85x"));
    RoundTripMs(player, me);
    for (const char* target : {"/api/sessions", "/api/users"}) {
      const auto answer = HttpGet(admin, target, "127.0.0.1", token);
      boost::system::error_code error;
      if (answer) boost::json::parse(answer->body, error);
      counts.Set(std::string(target + 5) + "-valid-json", answer && answer->status == 200 && !error);
    }
    const auto rebound = HttpGet(admin, "/", "evil.example", "");
    counts.Set("console-status-for-evil-host", rebound ? static_cast<uint64_t>(rebound->status) : 0);
    const auto own = HttpGet(admin, "/", "127.0.0.1:" + std::to_string(admin), "");
    counts.Set("console-status-for-own-host", own ? static_cast<uint64_t>(own->status) : 0);
    counts.Set("console-frame-denied", own && own->frameDenied);
  } catch (const std::exception&) {
    counts.Add("errors");
  }
  std::this_thread::sleep_until(until);
  return counts.Take();
}

}  // namespace rows
