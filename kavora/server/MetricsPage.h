#pragma once

#include <kavora/base/LoopTicker.h>
#include <kavora/listener/HttpListener.h>
#include <kavora/listener/IoThread.h>
#include <kavora/server/HealthCheck.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kavora::listener {
class Server;
}  // namespace kavora::listener

namespace kavora::server {

class ConfigReload;

// The metrics page: HTTP GET /metrics in the text exposition format, and
// the health endpoints /livez and /readyz (HealthCheck; 200 or 503 with one
// short line, no token). The listener runs on a thread of its own, so the
// health endpoints answer while the run loop is stalled; a scrape is
// rendered on the loop (one short walk of the registry) and is a 503 when
// the loop has not rendered it within the answer deadline. The listener's
// bounds cut off slow or oversized requests, so that they cannot pile up or
// keep a scraper or a probe out. Made and destroyed on the loop's thread, or
// while the loop does not run.
class MetricsPage {
 public:
  // A scrape is a GET without a body, bounded like every operators' request
  // (listener::HttpListener::Limits).
  static constexpr listener::HttpListener::Limits ScrapeLimits{};
  // How often the run loop's lag is sampled; each sample is also the loop's
  // record for the health endpoints.
  static constexpr std::chrono::milliseconds LagSampleInterval{500};
  // /livez fails once the loop has not sampled for this long: ten samples
  // missed, far beyond any turn of a loop that works.
  static constexpr std::chrono::milliseconds LivenessBound{5000};

  // Binds and listens; throws a system error "<what>: <message>" naming
  // the socket, address and port. `io` is the run loop's.
  MetricsPage(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
              const listener::Server& server, const ConfigReload& reload,
              std::chrono::milliseconds livenessBound = LivenessBound);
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
  // On the listener's thread.
  void Answer(const listener::HttpListener::Request& request, listener::HttpListener::Reply reply);
  void SampleLag();
  void Beat();

  boost::asio::io_context& loop_;
  const listener::Server& server_;
  const ConfigReload& reload_;
  base::LoopTicker lagTicker_;
  double lagSeconds_ = 0;
  HealthCheck health_;
  // Scrapes waiting for the loop hold it weakly: one the loop takes up
  // after the page has gone is dropped.
  std::shared_ptr<const MetricsPage*> self_;
  listener::IoThread thread_;
  listener::HttpListener listener_;
};

}  // namespace kavora::server
