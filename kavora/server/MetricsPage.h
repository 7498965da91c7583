#pragma once

#include <kavora/network/HttpListener.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kavora::network {
class Server;
}  // namespace kavora::network

namespace kavora::server {

class ConfigReload;

// The metrics page: HTTP GET /metrics in the text exposition format, served
// on the server's run loop. A scrape costs one short walk of the registry;
// the listener's bounds cut off slow or oversized requests, so that they
// cannot hold the loop, pile up or keep a scraper out.
class MetricsPage {
 public:
  // A scrape is a GET without a body, bounded like every operators' request
  // (network::HttpListener::Limits).
  static constexpr network::HttpListener::Limits ScrapeLimits{};
  // How often the run loop's lag is sampled.
  static constexpr std::chrono::milliseconds LagSampleInterval{500};

  // Binds and listens; throws a system error "<what>: <message>" naming
  // the socket, address and port.
  MetricsPage(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
              const network::Server& server, const ConfigReload& reload);
  ~MetricsPage();
  MetricsPage(const MetricsPage&) = delete;
  MetricsPage& operator=(const MetricsPage&) = delete;

  // The page's URL with the bound port.
  std::string Url() const;
  // Connections its listener holds open.
  std::size_t OpenConnections() const { return listener_.OpenConnections(); }
  // The page's text as a scrape gets it.
  std::string Render() const;

 private:
  network::HttpListener::Response Answer(const network::HttpListener::Request& request) const;
  void SampleLag();

  const network::Server& server_;
  const ConfigReload& reload_;
  boost::asio::steady_timer lagTimer_;
  std::chrono::steady_clock::time_point lagDeadline_;
  double lagSeconds_ = 0;
  network::HttpListener listener_;
};

}  // namespace kavora::server
