#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class ConfigReload;
namespace network {
class Server;
}

// The metrics page: HTTP GET /metrics in the text exposition format, served
// on the server's run loop. A scrape costs one short walk of the registry;
// slow or oversized requests are cut off so that they cannot hold the loop
// or pile up.
class MetricsPage {
 public:
  // Most scrape connections open at once; more are closed on arrival.
  static constexpr std::size_t MaxConnections = 8;
  // Longest request head accepted.
  static constexpr std::size_t MaxRequestBytes = 8 * 1024;
  // Time a scrape connection gets for its request and the answer.
  static constexpr std::chrono::seconds ConnectionTimeout{5};
  // How often the run loop's lag is sampled.
  static constexpr std::chrono::milliseconds LagSampleInterval{500};
  // Pause after a failed accept (for example, no file descriptors left).
  static constexpr std::chrono::milliseconds AcceptRetryDelay{100};

  // Binds and listens; throws a system error "<what>: <message>" naming
  // the socket, address and port.
  MetricsPage(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
              const network::Server& server, const ConfigReload& reload);
  ~MetricsPage();
  MetricsPage(const MetricsPage&) = delete;
  MetricsPage& operator=(const MetricsPage&) = delete;

  // The page's URL with the bound port.
  std::string Url() const;
  // The page's text as a scrape gets it.
  std::string Render() const;

 private:
  class Connection;
  struct Shared;

  void Accept();
  void SampleLag();

  const network::Server& server_;
  const ConfigReload& reload_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;
  boost::asio::steady_timer lagTimer_;
  std::chrono::steady_clock::time_point lagDeadline_;
  double lagSeconds_ = 0;
  // Outlives the page for connections still held by pending operations.
  std::shared_ptr<Shared> shared_;
};
