// kavora-soak: runs hostile scenarios and well-behaved clients against a real
// kavora-server for a chosen time, samples the server's resident memory and
// prints the curve, the counts per scenario, and whether the well-behaved
// clients lost anything. Exits non-zero when they did, when the server died or
// reported a sanitizer error, when its memory did not come back down, or when
// connect/disconnect cycles left connections behind.
//
//   kavora-soak --server <path to kavora-server> [--seconds 60] [--cycles 2000]
//   kavora-soak --port <port> --pid <pid> [--log <log file>] ...
//   kavora-soak --server <path> --attack <name> [--seconds S]   (see NetworkAttacks.h)
//
// Only 127.0.0.1 is ever contacted.
#include "NetworkAttacks.h"
#include "RssSampler.h"
#include "Scenarios.h"
#include "SteadyClients.h"
#include "StoreAttacks.h"

#include <kavora/client/RsaKeyPair.h>
#include <kavora/harness/ServerProcess.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kavora::client;
using namespace kavora::harness;

namespace {

// The soak server: many connections, receive limits out of the way.
std::string SoakConfig(uint16_t port, int maxUsers) {
  return "{\"port\": " + std::to_string(port) +
         ", \"capacity\": 200, \"receive_limit_1\": 50000000, \"receive_limit_2\": 100000000, \"server_name\": "
         "\"soak\", \"max_users\": " + std::to_string(maxUsers) + "}\n";
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string server;
  uint16_t port = 0;
  pid_t pid = 0;
  std::string log;
  double seconds = 60;
  int cycles = 2000;
  uint64_t churnLogins = 1000;
  int steady = 4;
  int stalled = 3;
  int flooders = 2;
  int floodRate = 300;
  std::size_t floodBytes = 8000;
  double maxRssRatio = 2.0;
  double emptyFrameSeconds = 4;
  double userChurnSeconds = 4;
  int maxUsers = 1000;
  std::string attack;
};

// Exit status 2 marks a bad command line, apart from the 1 of a failed run.
[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: kavora-soak (--server PATH | --port N --pid N [--log FILE]) [--seconds S] [--cycles N]\n"
               "                   [--churn-logins N] [--steady N] [--stalled N] [--flooders N] [--flood-rate MSG/S]\n"
               "                   [--flood-bytes N] [--max-rss-ratio R]\n"
               "                   [--empty-frame-seconds S] [--user-churn-seconds S] [--max-users N]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--server") o.server = value();
    else if (a == "--port") o.port = static_cast<uint16_t>(std::stoi(value()));
    else if (a == "--pid") o.pid = std::stoi(value());
    else if (a == "--log") o.log = value();
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--cycles") o.cycles = std::stoi(value());
    else if (a == "--churn-logins") o.churnLogins = std::stoull(value());
    else if (a == "--steady") o.steady = std::max(2, std::stoi(value()));
    else if (a == "--stalled") o.stalled = std::stoi(value());
    else if (a == "--flooders") o.flooders = std::stoi(value());
    else if (a == "--flood-rate") o.floodRate = std::stoi(value());
    else if (a == "--flood-bytes") o.floodBytes = static_cast<std::size_t>(std::stoul(value()));
    else if (a == "--max-rss-ratio") o.maxRssRatio = std::stod(value());
    else if (a == "--empty-frame-seconds") o.emptyFrameSeconds = std::clamp(std::stod(value()), 1.0, 3600.0);
    else if (a == "--user-churn-seconds") o.userChurnSeconds = std::clamp(std::stod(value()), 1.0, 3600.0);
    else if (a == "--max-users") o.maxUsers = std::max(1, std::stoi(value()));
    else if (a == "--attack") o.attack = value();
    else Usage();
  }
  if (o.server.empty() == (o.port == 0)) Usage();
  if (o.port != 0 && o.pid <= 0) Usage();
  o.seconds = std::clamp(o.seconds, 10.0, 24 * 3600.0);
  o.cycles = std::clamp(o.cycles, 0, 1000000);
  return o;
}

void PrintCounts(const char* scenario, const Scenarios::Counts& counts) {
  std::printf("  %-12s", scenario);
  for (const auto& [name, n] : counts) std::printf(" %s=%llu", name.c_str(), static_cast<unsigned long long>(n));
  std::printf("\n");
}

// Counts lines, not occurrences: each comparison adds 0 or 1. The caller passes the log's length
// from before a phase as the start index, so lines from earlier phases are left out; a start
// beyond the end gives 0.
std::size_t CountLines(const std::vector<std::string>& lines, std::size_t from, const char* text) {
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

// The number in the last "Active connection: %d" line, if any.
std::optional<long> LastActiveConnections(const std::vector<std::string>& lines) {
  // Searches from the end because only the newest count matters. The 19 skipped characters are the
  // length of the label, so "Active connection: 7" gives 7.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::size_t at = it->find("Active connection: ");
    if (at != std::string::npos) return std::strtol(it->c_str() + at + 19, nullptr, 10);
  }
  return std::nullopt;
}

// One connect whose accept makes the server prune its registry and log the count.
std::optional<long> ProbeActiveConnections(const ServerProcess& server, Scenarios& scenarios) {
  scenarios.Cycles(1);
  // The log is written by another process, so the line for this connect may not be there the
  // moment the cycle returns.
  std::this_thread::sleep_for(300ms);
  return LastActiveConnections(server.LogLines());
}

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (!o.attack.empty()) return RunNetworkAttack(o.attack, o.server, o.seconds, o.steady);
  std::optional<ServerProcess> server;
  try {
    if (o.server.empty()) {
      server.emplace(ServerProcess::Attach(o.port, o.pid, o.log));
    } else {
      server.emplace(o.server);
      if (std::getenv("KAVORA_SOAK_KEEP") != nullptr) server->KeepDirectory();
      server->Start([&](uint16_t port) { return SoakConfig(port, o.maxUsers); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavora-soak: %s\n", e.what());
    return 1;
  }
  std::printf("kavora-soak: server pid %d on 127.0.0.1:%u, %.0f s, %d connect cycles\n", server->Pid(),
              server->Port(), o.seconds, o.cycles);
  std::fflush(stdout);

  auto key = kavora::client::RsaKeyPair::Generate(2048);
  RssSampler rss([&] { return server->RssKiB(); }, 250ms);
  Scenarios scenarios(server->Port(), key);
  SteadyClients steady(server->Port(), o.steady, key, 20ms);
  bool ok = true;
  std::vector<std::pair<std::string, Scenarios::Counts>> counts;

  try {
    steady.Start();
    // The budget: idle and cooldown a little each, the rest shared out.
    const double rest = std::max(o.seconds - 6.0, 4.0);
    rss.SetPhase("idle");
    std::this_thread::sleep_for(3s);
    const long idleKiB = rss.Of("idle").end;

    rss.SetPhase("churn");
    counts.emplace_back("churn", scenarios.Churn(After(rest * 0.3), 4, o.churnLogins));
    rss.SetPhase("garbage");
    const std::size_t garbageFrom = server->LogLines().size();
    auto garbage = scenarios.Garbage(After(rest * 0.3), 4);
    const auto lines = server->LogLines();
    garbage["server-read-buffer-cutoffs"] = CountLines(lines, garbageFrom, "without a frame delimiter");
    counts.emplace_back("garbage", garbage);
    rss.SetPhase("flood");
    const std::size_t floodFrom = server->LogLines().size();
    auto flood = scenarios.Flood(After(rest * 0.4), o.stalled, o.flooders,
                                 o.floodRate, o.floodBytes);
    flood["server-write-queue-cutoffs"] = CountLines(server->LogLines(), floodFrom, "peer is not reading");
    counts.emplace_back("flood", flood);

    StoreAttacks store(server->Port(), key, [&] { return server->LogBytes(); });
    rss.SetPhase("empty-frames");
    counts.emplace_back("empty-frames", store.EmptyFrames(After(o.emptyFrameSeconds), 2));
    rss.SetPhase("user-churn");
    const std::size_t churnFrom = server->LogLines().size();
    auto churn = store.UserChurn(After(o.userChurnSeconds), 4, 8);
    churn["server-keys-refused"] = CountLines(server->LogLines(), churnFrom, "longer than the largest accepted");
    churn["server-registers-refused"] = CountLines(server->LogLines(), churnFrom, "refused: the user table");
    counts.emplace_back("user-churn", churn);

    rss.SetPhase("cycles");
    const long beforeCyclesKiB = server->RssKiB();
    const std::optional<long> activeBefore = ProbeActiveConnections(*server, scenarios);
    const auto cyclesStart = Clock::now();
    auto cycles = scenarios.Cycles(o.cycles);
    const double cyclesSeconds = std::chrono::duration<double>(Clock::now() - cyclesStart).count();
    const std::optional<long> activeAfter = ProbeActiveConnections(*server, scenarios);
    const long afterCyclesKiB = server->RssKiB();
    counts.emplace_back("cycles", cycles);

    rss.SetPhase("cooldown");
    const SteadyClients::Report report = steady.Stop(15s);
    std::this_thread::sleep_for(2s);
    rss.SampleNow();
    const long endKiB = rss.Of("cooldown").end;

    // The curve, one line a second (the highest sample in it).
    std::printf("\nresident memory (KiB), one line per second:\n");
    const auto samples = rss.Samples();
    for (std::size_t i = 0; i < samples.size();) {
      const long second = static_cast<long>(samples[i].seconds);
      long peak = 0;
      std::string phase = samples[i].phase;
      for (; i < samples.size() && static_cast<long>(samples[i].seconds) == second; ++i) {
        peak = std::max(peak, samples[i].kib);
      }
      std::printf("  t=%3lds %8ld  %s\n", second, peak, phase.c_str());
    }

    std::printf("\nper scenario: RSS KiB at start / peak / end\n");
    for (const char* phase : {"idle", "churn", "garbage", "flood", "empty-frames", "user-churn", "cycles", "cooldown"}) {
      const auto s = rss.Of(phase);
      std::printf("  %-12s %8ld %8ld %8ld\n", phase, s.start, s.peak, s.end);
    }
    std::printf("\ncounts:\n");
    for (const auto& [name, c] : counts) PrintCounts(name.c_str(), c);

    std::printf("\nconnect/disconnect: %d cycles in %.1f s; RSS %ld -> %ld KiB; active connections %ld -> %ld\n",
                o.cycles, cyclesSeconds, beforeCyclesKiB, afterCyclesKiB, activeBefore.value_or(-1),
                activeAfter.value_or(-1));
    std::printf("well-behaved: %d clients, sent %llu, received %llu, lost %llu, out of order %llu, failed %llu\n",
                o.steady, static_cast<unsigned long long>(report.sent),
                static_cast<unsigned long long>(report.received),
                static_cast<unsigned long long>(report.sent - std::min(report.sent, report.received)),
                static_cast<unsigned long long>(report.outOfOrder), static_cast<unsigned long long>(report.errors));

    const bool alive = server->Running();
    std::printf("server alive: %s\n", alive ? "yes" : "NO");
    std::printf("idle RSS %ld KiB, end RSS %ld KiB (limit %.1fx idle)\n", idleKiB, endKiB, o.maxRssRatio);
    if (!alive) ok = false;
    if (report.sent == 0 || report.received != report.sent || report.outOfOrder || report.errors) {
      std::printf("FAIL: the well-behaved clients lost traffic\n");
      ok = false;
    }
    if (endKiB > static_cast<long>(static_cast<double>(idleKiB) * o.maxRssRatio)) {
      std::printf("FAIL: resident memory did not come back down\n");
      ok = false;
    }
    if (activeBefore && activeAfter && *activeAfter > *activeBefore) {
      std::printf("FAIL: connect/disconnect cycles left connections registered\n");
      ok = false;
    }
    if (cycles.count("cycle-errors")) {
      std::printf("FAIL: connect cycles failed\n");
      ok = false;
    }
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
    ok = false;
  }

  if (!o.server.empty()) {
    const int status = server->Stop();
    const std::string errors = server->ConsoleText();
    const bool sanitizer = errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos;
    std::printf("sanitizer report: %s\n", sanitizer ? "YES" : "none");
    if (sanitizer) {
      std::printf("%s\n", errors.substr(0, 4000).c_str());
      ok = false;
    }
    (void)status;
  }
  std::printf("%s\n", ok ? "soak: PASS" : "soak: FAIL");
  return ok ? 0 : 1;
}
