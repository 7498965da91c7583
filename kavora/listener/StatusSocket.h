#pragma once

#include <kavora/listener/ListenLimits.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace kavora::listener {

// When the status query is answered. Sources can be forged, so the reply
// must not be a way to flood a third party: each address (as PeerGroupText
// groups it) gets a few answers a second, and all of them together a bounded
// number, spread over the second: a bucket that holds a tenth of a second's
// answers and refills continuously, so a flood of forged sources cannot use
// up a whole second in its first moments and a querier that retries gets
// its share.
struct StatusPolicy {
  bool answer = true;
  int perAddress = 10;
  int perSecond = 500;
  int ipv6PrefixLength = 64;
};

// The UDP socket on the server's port: answers the status query with the
// current status line, within its policy, and sends the login's test
// datagrams. Queries over a rate are dropped without a reply or a log line.
class StatusSocket {
 public:
  using StatusText = std::function<std::string()>;
  // Addresses whose answers are counted within one second; queries from
  // further addresses in that second are dropped.
  static constexpr std::size_t MaxCountedAddresses = 4096;

  // Opens and binds; throws a system error "<word>: <message>".
  StatusSocket(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& endpoint, StatusText status);
  ~StatusSocket();
  StatusSocket(const StatusSocket&) = delete;
  StatusSocket& operator=(const StatusSocket&) = delete;

  void StartReceiving();
  void Close();
  // Loop thread only.
  void SetPolicy(const StatusPolicy& policy) { policy_ = policy; }
  // Whether a query from `sender` is answered at this millisecond of a
  // steady clock; counts it if so.
  bool Admits(const boost::asio::ip::udp::endpoint& sender, int64_t millisecond);

  // Safe from any thread.
  void SendDatagram(std::string bytes, const boost::asio::ip::udp::endpoint& endpoint);
  // Numeric address only; throws "resolve: <message>".
  void SendTestPackets(const std::string& address, uint16_t port);

 private:
  void OnDatagram(const boost::system::error_code& error, std::size_t bytes);
  void HandleDatagram(const std::string& datagram, const boost::asio::ip::udp::endpoint& sender);

  boost::asio::io_context& io_;
  boost::asio::ip::udp::socket socket_;
  bool v6_ = false;
  StatusText status_;
  boost::asio::ip::udp::endpoint sender_;
  std::array<char, DatagramBufferBytes> buffer_{};

  StatusPolicy policy_;
  int64_t second_ = INT64_MIN;
  // The shared answers left, in thousandths, as of lastRefill_.
  int64_t milliAnswers_ = 0;
  int64_t lastRefill_ = INT64_MIN;
  // Answers this second by address group.
  std::unordered_map<std::string, int> answeredBySource_;
};

}  // namespace kavora::listener
