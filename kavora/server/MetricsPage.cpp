/*
 * Serves the metrics text and two health answers over HTTP, and records the beats the health
 * answers rest on. Requests reach Answer on the listener's thread: health is answered there at
 * once, while a metrics request is posted to the run loop, where Render builds the page. The loop
 * beats once at the first posted task and then at each lag sample. Posted work holds a weak
 * pointer to self_, so a task still queued when the page is gone does nothing.
 */
#include <kavora/server/MetricsPage.h>

#include <kavora/base/Logger.h>
#include <kavora/base/Version.h>
#include <kavora/base/Metrics.h>
#include <kavora/server/ConfigReload.h>
#include <kavora/server/CounterTable.h>
#include <kavora/listener/Server.h>
#include <kavora/base/Clock.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kavora::server {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

constexpr const char* ContentType = "text/plain; version=0.0.4; charset=utf-8";

// Resident set size from /proc; 0 when it cannot be read.
uint64_t ResidentBytes() {
  // The first two fields are the total and the resident size, both in pages: 2560 resident pages
  // of 4096 bytes make 10485760.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  uint64_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Writes the two header lines that go before a metric's samples; called alone where the samples
// carry labels or buckets. The help text goes in unescaped, so it must hold no line break or
// backslash.
void Family(std::string& text, const char* name, const char* type, const char* help) {
  text += "# HELP ";
  text += name;
  text += ' ';
  text += help;
  text += "\n# TYPE ";
  text += name;
  text += ' ';
  text += type;
  text += '\n';
}

void Sample(std::string& text, const char* name, const char* type, const char* help, double value) {
  Family(text, name, type, help);
  char line[160];
  // 17 digits bring a double back exactly, so 0.1 shows as 0.10000000000000001. Name and number
  // must fit in the 160 bytes, as a cut line would lose its line break.
  std::snprintf(line, sizeof line, "%s %.17g\n", name, value);
  text += line;
}

// When this process started, in seconds since the epoch: taken as the
// program's statics are set up, before main runs.
const double ProcessStartTime = base::Clock::WallSeconds();

// User and system CPU time of the process, in seconds.
double CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Open descriptors, counted in /proc/self/fd (the directory's own
// descriptor left out); -1 when it cannot be read.
double OpenDescriptors() {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return -1;
  double count = 0;
  // A failing increment sets error instead of throwing; the loop then ends and the partial count
  // is dropped for -1.
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) ++count;
  return error ? -1 : count - 1;
}

// The soft limit on open descriptors; -1 when unlimited or unknown.
double MaxDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

// The listener works on thread_'s context and the lag ticker on io, so their callbacks run on
// different threads. livenessBound has to be longer than LagSampleInterval: after the first beat
// the next ones come with the samples, and a shorter bound would report a stall between two of
// them.
MetricsPage::MetricsPage(boost::asio::io_context& io, const tcp::endpoint& endpoint, const listener::Server& server,
                         const ConfigReload& reload, std::chrono::milliseconds livenessBound)
    : loop_(io),
      server_(server),
      reload_(reload),
      lagTicker_(io, LagSampleInterval, [this] { SampleLag(); }),
      health_(livenessBound),
      self_(std::make_shared<const MetricsPage*>(this)),
      listener_(thread_.Context(), endpoint, "metrics TCP socket",
                ScrapeLimits.GroupedBy(server.Config().ipv6_prefix_length),
                [this](const listener::HttpListener::Request& request, const std::string&,
                       listener::HttpListener::Reply reply) { Answer(request, std::move(reply)); }) {
  // The first record as soon as the loop runs: ready from then on.
  boost::asio::post(loop_, [this, self = std::weak_ptr(self_)] {
    if (self.lock()) Beat();
  });
}

// The body runs before any member is destroyed, so what Answer uses still exists until the thread
// has stopped.
MetricsPage::~MetricsPage() {
  // No answer is being made while the listener goes.
  thread_.Stop();
}

std::string MetricsPage::Url() const { return listener_.BaseUrl() + "/metrics"; }

// The target is checked before the method: POST /x gives 404, POST /metrics gives 405. Targets are
// compared whole, so /metrics?a=1 is not found.
void MetricsPage::Answer(const listener::HttpListener::Request& request, listener::HttpListener::Reply reply) {
  const auto target = request.target();
  const bool health = target == "/livez" || target == "/readyz";
  if (!health && target != "/metrics") {
    reply(listener::MakeResponse(request, http::status::not_found, "text/plain",
                                "Not found; the metrics are at /metrics, the health at /livez and /readyz\n"));
    return;
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto response = listener::MakeResponse(request, http::status::method_not_allowed, "", "");
    response.set(http::field::allow, "GET, HEAD");
    reply(std::move(response));
    return;
  }
  const bool head = request.method() == http::verb::head;
  if (health) {
    // Judged here because a stalled loop could not give the answer; Draining is therefore read off
    // the loop.
    const HealthCheck::Verdict verdict =
        target == "/livez" ? health_.Live() : health_.Ready(server_.Draining());
    reply(listener::MakeResponse(request, verdict.ok ? http::status::ok : http::status::service_unavailable,
                                "text/plain", head ? std::string() : verdict.text));
    return;
  }
  // The posted task runs after Answer has returned, when the request reference may no longer hold,
  // so the task gets a request of its own with just the version.
  listener::HttpListener::Request bare;
  bare.version(request.version());
  boost::asio::post(loop_, [self = std::weak_ptr(self_), bare = std::move(bare), head, reply = std::move(reply)] {
    // The lock keeps the small pointer cell alive, not the page, so the page must not be destroyed
    // on another thread while the loop is in Render.
    const auto page = self.lock();
    if (!page) return;
    reply(listener::MakeResponse(bare, http::status::ok, ContentType, head ? std::string() : (*page)->Render()));
  });
}

void MetricsPage::Beat() { health_.Beat(server_.ConnectionCount(), server_.Config().capacity); }

void MetricsPage::SampleLag() {
  // A tick due at 10.00 s and served at 10.25 s gives a lag of 0.25. The beat comes from the same
  // tick, so a loop that no longer serves its timers stops beating too.
  const auto late = base::Clock::TimerNow() - lagTicker_.Due();
  lagSeconds_ = std::chrono::duration<double>(late).count();
  Beat();
}

std::string MetricsPage::Render() const {
  using base::Metrics;
  const Metrics& m = Metrics::Instance();
  // Taken once, so the connections, users and queued bytes of one page come from the same look.
  const listener::Server::Load load = server_.CurrentLoad();
  const auto count = [](const std::atomic<uint64_t>& counter) { return static_cast<double>(Metrics::Read(counter)); };

  std::string text;
  Sample(text, "kavora_connections", "gauge", "Connections admitted and open now.", load.connections);
  for (const SharedCounter& c : ConnectionCounters()) Sample(text, c.metric, "counter", c.help, count(m.*c.counter));
  Sample(text, "kavora_users", "gauge", "Open connections with a logged-in user.", load.users);
  for (const SharedCounter& c : TrafficCounters()) Sample(text, c.metric, "counter", c.help, count(m.*c.counter));
  // Only the header is written here; the histogram's own text adds the samples and has to be given
  // the same name.
  Family(text, "kavora_login_duration_seconds", "histogram", "Time from a connection's admission to its login.");
  text += m.LoginHistogramText("kavora_login_duration_seconds");
  Family(text, "kavora_relay_delay_seconds", "histogram",
         "Time from a broadcast being logged to the end of the batch that began its writes to every receiver.");
  text += m.relayDelays.Text("kavora_relay_delay_seconds");
  Sample(text, "kavora_write_queue_bytes", "gauge", "Encoded bytes queued for clients and not yet written.",
         static_cast<double>(load.queuedWriteBytes));
  Sample(text, "kavora_run_loop_lag_seconds", "gauge", "How late the run loop served its last lag sample timer.",
         lagSeconds_);
  Sample(text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         static_cast<double>(ResidentBytes()));
  Sample(text, "kavora_log_lines_lost_total", "counter", "Log lines the log file could not take.",
         static_cast<double>(base::Logger::Instance().LostLines()));
  Sample(text, "kavora_log_lines_suppressed_total", "counter",
         "Log lines caused by connections and held back by the log's budget for them.",
         static_cast<double>(base::Logger::Instance().SuppressedLines()));
  Sample(text, "kavora_status_queries_dropped_total", "counter",
         "UDP status queries not answered: over a rate, or the answer switched off.",
         count(m.statusQueriesDropped));
  Sample(text, "kavora_capacity", "gauge", "Most connections admitted at once (the capacity setting).",
         server_.Config().capacity);
  Family(text, "kavora_build_info", "gauge", "The server's version and its package's; always 1.");
  // The facts are in the labels and the value is a constant 1. The labels are written unescaped,
  // so they must hold no quote, backslash or line break.
  text += std::string("kavora_build_info{version=\"") + base::version::Text + "\",build=\"" +
          std::to_string(base::version::Build) + "\",package=\"" + base::version::Package + "\"} 1\n";
  Sample(text, "kavora_config_last_reload_successful", "gauge",
         "Whether the last reading of the configuration file (at start or on SIGHUP) succeeded.",
         reload_.LastSucceeded() ? 1 : 0);
  Sample(text, "kavora_config_last_reload_timestamp_seconds", "gauge",
         "When the configuration file was last read, in seconds since the epoch.", reload_.LastTime());
  Sample(text, "process_start_time_seconds", "gauge", "Start time of the process in seconds since the epoch.",
         ProcessStartTime);
  Sample(text, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.", CpuSeconds());
  // When the count fails, its -1 is shown as the value; the metric is not left out.
  Sample(text, "process_open_fds", "gauge", "Number of open file descriptors.", OpenDescriptors());
  Sample(text, "process_max_fds", "gauge", "Maximum number of open file descriptors.", MaxDescriptors());
  return text;
}

}  // namespace kavora::server
