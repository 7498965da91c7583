/*
 * Answers status queries on a UDP socket and sends datagrams for other callers. The constructor
 * only opens and binds, so nothing is read until StartReceiving is called. From then on one
 * receive is outstanding at a time: its completion checks the first byte and the rate limits,
 * queues a reply, and only then starts the next receive, because buffer_ and sender_ are shared by
 * all receives. Replies and test packets both leave through SendDatagram, which posts the send to
 * the io_context.
 */
#include <kavora/listener/StatusSocket.h>

#include <kavora/admission/PeerAddress.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/base/Metrics.h>
#include <kavora/base/SocketError.h>
#include <kavora/base/Logger.h>
#include <kavora/base/Clock.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace kavora::listener {

namespace {

using boost::asio::ip::udp;

constexpr const char* TestPacketText = "KVR UDP Test Packet";
constexpr int TestPacketCount = 5;

}  // namespace

StatusSocket::StatusSocket(boost::asio::io_context& io, const udp::endpoint& endpoint, StatusText status)
    : io_(io), socket_(io), v6_(endpoint.address().is_v6()), status_(std::move(status)), sender_(udp::v4(), 0) {
  base::CheckedSocketCall("open", [&](auto& error) { socket_.open(endpoint.protocol(), error); });
  if (v6_) {
    // Must be set before bind; turning v6_only off lets one IPv6 socket also serve IPv4 peers.
    base::CheckedSocketCall("set_option", [&](auto& error) { socket_.set_option(boost::asio::ip::v6_only(false), error); });
  }
  base::CheckedSocketCall("bind", [&](auto& error) { socket_.bind(endpoint, error); },
                    base::SocketPlace("status UDP socket", endpoint.address(), endpoint.port()));
}

StatusSocket::~StatusSocket() { Close(); }

void StatusSocket::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void StatusSocket::SendDatagram(std::string bytes, const udp::endpoint& endpoint) {
  // An IPv6 socket reaches IPv4 peers through their mapped address.
  udp::endpoint target = endpoint;
  if (v6_ && endpoint.address().is_v4()) {
    target.address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, endpoint.address().to_v4()));
  }
  // The socket is touched only inside the posted handler, so callers on other threads do not race
  // with the loop. The completion handler holds data too, which keeps the bytes alive until the
  // send ends.
  boost::asio::post(io_, [this, data = std::make_shared<const std::string>(std::move(bytes)), target] {
    socket_.async_send_to(boost::asio::buffer(*data), target, [data](const boost::system::error_code&, std::size_t) {});
  });
}

void StatusSocket::StartReceiving() {
  socket_.async_receive_from(
      boost::asio::buffer(buffer_), sender_,
      [this](const boost::system::error_code& error, std::size_t bytes) { OnDatagram(error, bytes); });
}

void StatusSocket::OnDatagram(const boost::system::error_code& error, std::size_t bytes) {
  // An empty datagram is skipped here, so HandleDatagram may read front() unchecked.
  if (bytes > 0) HandleDatagram(std::string(buffer_.data(), std::min(bytes, buffer_.size())), sender_);
  if (error) {
    // The UDP port stops reading; TCP is not affected.
    base::LogError("%s", error.message());
    return;
  }
  StartReceiving();
}

void StatusSocket::HandleDatagram(const std::string& datagram, const udp::endpoint& sender) {
  if (static_cast<uint8_t>(datagram.front()) != wire::number::StatusRequest) return;
  const int64_t now = base::Clock::SteadyMilliseconds();
  if (!Admits(sender, now)) {
    base::Metrics::Add(base::Metrics::Instance().statusQueriesDropped);
    return;
  }
  SendDatagram(status_(), sender);
}

// Counts in thousandths of an answer, so that elapsed milliseconds times perSecond needs no
// division. With perSecond 500 the bucket holds 50000, which is 50 answers, and gains 500 per
// millisecond, one answer every 2 ms.
bool StatusSocket::Admits(const udp::endpoint& sender, int64_t now) {
  if (!policy_.answer) return false;
  const int64_t perSecond = std::max(policy_.perSecond, 0);
  // A tenth of a second's answers at most, and at least one.
  const int64_t most = std::max<int64_t>(perSecond / 10, 1) * 1000;
  if (lastRefill_ == INT64_MIN) {
    milliAnswers_ = most;
  } else if (now > lastRefill_) {
    // Capping the elapsed time at one second keeps the product small after a long idle spell; the
    // bucket is full by then anyway.
    milliAnswers_ = std::min(milliAnswers_ + std::min<int64_t>(now - lastRefill_, 1000) * perSecond, most);
  }
  if (lastRefill_ == INT64_MIN || now > lastRefill_) lastRefill_ = now;
  // Applies a lowered policy even when no time has passed since the last refill.
  milliAnswers_ = std::min(milliAnswers_, most);
  if (now / 1000 != second_) {
    second_ = now / 1000;
    answeredBySource_.clear();
  }
  // Checked before the map is touched, so a query dropped here takes up no entry.
  if (perSecond == 0 || milliAnswers_ < 1000) return false;
  const std::string key = admission::PeerGroupText(sender.address(), policy_.ipv6PrefixLength);
  auto found = answeredBySource_.find(key);
  if (found == answeredBySource_.end()) {
    // With the map full, new groups wait for the next second while those already counted are still
    // answered.
    if (answeredBySource_.size() >= MaxCountedAddresses) return false;
    found = answeredBySource_.emplace(key, 0).first;
  }
  if (found->second >= policy_.perAddress) return false;
  ++found->second;
  // Charged last, so a group over its own limit uses none of the shared answers.
  milliAnswers_ -= 1000;
  return true;
}

void StatusSocket::SendTestPackets(const std::string& address, uint16_t port) {
  udp::resolver resolver(io_);
  udp::resolver::results_type results;
  // Numeric only: the default "address configured" flag would refuse IPv4 on
  // a host whose only IPv4 address is the loopback. Either family resolves,
  // for IPv6 peers of a server bound to "::".
  base::CheckedSocketCall("resolve", [&](auto& error) {
    results = resolver.resolve(address, std::to_string(port),
                               udp::resolver::numeric_host | udp::resolver::numeric_service, error);
  });
  if (results.empty()) base::ThrowSocketError("resolve", boost::asio::error::host_not_found);
  const udp::endpoint target = results.begin()->endpoint();
  for (int i = 0; i < TestPacketCount; ++i) SendDatagram(TestPacketText, target);
}

}  // namespace kavora::listener
