#include <kavora/client/StatusQuery.h>

#include <kavora/wire/StatusLine.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <functional>
#include <memory>

namespace kavora::client {

namespace {

using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

std::string EndpointText(const udp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

std::string TargetText(const StatusTarget& target) {
  bool v6 = target.host.find(':') != std::string::npos;
  return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

}  // namespace

StatusQuery::StatusQuery(std::chrono::milliseconds timeout, int retries)
    : timeout_(timeout), retries_(retries < 0 ? 0 : retries) {}

std::optional<StatusTarget> StatusQuery::ParseTarget(std::string_view text, uint16_t defaultPort) {
  StatusTarget target;
  std::string_view portText;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    target.host.assign(text.substr(1, close - 1));
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      portText = after.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;  // a bare IPv6 address is ambiguous; it needs brackets
    }
    target.host.assign(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = text.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
  }
  if (target.host.empty() || target.host.find_first_of("[]") != std::string::npos) {
    return std::nullopt;
  }
  if (portText.empty()) {
    target.port = defaultPort;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<uint16_t>(value);
  }
  return target;
}

std::vector<StatusResult> StatusQuery::Run(const std::vector<StatusTarget>& targets) const {
  struct Probe {
    explicit Probe(boost::asio::io_context& io) : socket(io) {}
    udp::socket socket;
    std::string buffer;
    Clock::time_point sent;
    bool pending = false;
  };

  boost::asio::io_context io;
  std::vector<StatusResult> results(targets.size());
  std::vector<std::unique_ptr<Probe>> probes;
  probes.reserve(targets.size());
  const char query = static_cast<char>(QueryByte);
  std::size_t pendingCount = 0;
  boost::asio::steady_timer timer(io);

  auto finish = [&](std::size_t i) {
    probes[i]->pending = false;
    boost::system::error_code ignored;
    probes[i]->socket.close(ignored);
    if (--pendingCount == 0) timer.cancel();
  };

  auto send = [&](std::size_t i) {
    Probe& probe = *probes[i];
    boost::system::error_code ec;
    probe.sent = Clock::now();
    probe.socket.send(boost::asio::buffer(&query, 1), 0, ec);
    if (ec == boost::asio::error::connection_refused) {
      results[i].outcome = StatusResult::Outcome::Refused;
      results[i].error = ec.message();
      finish(i);
    }
    // Other send errors may pass (no route yet); the retry or the timeout decides.
  };

  udp::resolver resolver(io);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    StatusResult& result = results[i];
    result.target = TargetText(targets[i]);
    probes.push_back(std::make_unique<Probe>(io));

    boost::system::error_code ec;
    auto found = resolver.resolve(targets[i].host, std::to_string(targets[i].port),
                                  udp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      result.outcome = StatusResult::Outcome::Unresolved;
      result.error = ec ? ec.message() : "no address";
      continue;
    }
    // The server listens on IPv4 only: prefer an IPv4 address of the host.
    udp::endpoint endpoint = found.begin()->endpoint();
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
    result.address = EndpointText(endpoint);

    Probe& probe = *probes[i];
    probe.socket.open(endpoint.protocol(), ec);
    if (!ec) probe.socket.connect(endpoint, ec);
    if (ec) {
      result.outcome = StatusResult::Outcome::NoAnswer;
      result.error = ec.message();
      probe.socket.close(ec);
      continue;
    }
    probe.buffer.resize(ReplyLimit);
    probe.pending = true;
    ++pendingCount;
  }

  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (!probes[i]->pending) continue;
    Probe& probe = *probes[i];
    probe.socket.async_receive(
        boost::asio::buffer(probe.buffer), [&, i](const boost::system::error_code& ec, std::size_t n) {
          Probe& p = *probes[i];
          if (!p.pending || ec == boost::asio::error::operation_aborted) return;
          StatusResult& result = results[i];
          if (ec == boost::asio::error::connection_refused) {
            result.outcome = StatusResult::Outcome::Refused;
            result.error = ec.message();
          } else if (ec) {
            result.outcome = StatusResult::Outcome::NoAnswer;
            result.error = ec.message();
          } else {
            result.roundTripMs =
                std::chrono::duration<double, std::milli>(Clock::now() - p.sent).count();
            result.reply.assign(p.buffer.data(), n);
            result.status = wire::StatusLine::Parse(result.reply);
            result.outcome = result.status ? StatusResult::Outcome::Answered
                                           : StatusResult::Outcome::Malformed;
            if (result.status) result.reply.clear();
          }
          finish(i);
        });
  }

  int attempts = 0;
  std::function<void()> attempt = [&] {
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (probes[i]->pending) send(i);
    }
    if (pendingCount == 0) return;
    timer.expires_after(timeout_);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec || pendingCount == 0) return;
      if (attempts++ < retries_) {
        attempt();
        return;
      }
      for (std::size_t i = 0; i < probes.size(); ++i) {
        if (!probes[i]->pending) continue;
        results[i].outcome = StatusResult::Outcome::NoAnswer;
        finish(i);
      }
    });
  };
  if (pendingCount > 0) attempt();
  io.run();
  return results;
}

}  // namespace kavora::client
