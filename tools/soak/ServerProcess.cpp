/*
 * Runs a server binary as a child process in a temporary directory, or wraps one that is already
 * running, and reads its memory, log and standard error. Start writes the config, forks, and polls
 * the port until a connection succeeds. Ownership decides the rest: an owned child is signalled,
 * reaped and has its directory removed, while an attached process is only observed. Once reaped_
 * is set the pid is no longer waited for or signalled, because the system may give it to another
 * process.
 */
#include "ServerProcess.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

bool Accepts(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

}  // namespace

ServerProcess ServerProcess::Start(const std::string& binary, const Settings& settings) {
  ServerProcess server;
  server.owned_ = true;
  char pattern[] = "/tmp/kavora-soak-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  server.workDir_ = pattern;
  // The UDP socket takes the same number; a free TCP port is nearly always a
  // free UDP port too, and a clash shows as a server that never accepts.
  server.port_ = FreePort();
  {
    // The inner block closes the stream, so the whole config is written out before the child
    // starts.
    std::ofstream config(server.workDir_ + "/config.json");
    config << "{\"port\": " << server.port_ << ", \"capacity\": " << settings.capacity
           << ", \"receive_limit_1\": " << settings.receiveLimit1 << ", \"receive_limit_2\": " << settings.receiveLimit2
           << ", \"server_name\": \"soak\"" << settings.extraConfig << "}\n";
  }
  // Resolved before the fork because the child changes directory, which would break a relative
  // path.
  const std::string absolute = fs::absolute(binary).string();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child leaves with _exit so that it neither runs the parent's exit handlers nor flushes
    // its copied stdio buffers.
    if (chdir(server.workDir_.c_str()) != 0) _exit(127);
    int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execl(absolute.c_str(), absolute.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  server.pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Accepts(server.port_)) {
    // IsAlive also reaps a child that has already exited, so a failed exec ends the wait at the
    // next poll instead of after 30 seconds.
    if (!server.IsAlive() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the server did not start; see " + server.workDir_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& entry : fs::directory_iterator(server.workDir_ + "/log")) {
    server.logFile_ = entry.path().string();
  }
  return server;
}

ServerProcess ServerProcess::Attach(uint16_t port, pid_t pid, std::string logFile) {
  ServerProcess server;
  server.port_ = port;
  server.pid_ = pid;
  server.logFile_ = std::move(logFile);
  return server;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : port_(other.port_),
      pid_(other.pid_),
      owned_(other.owned_),
      reaped_(other.reaped_),
      workDir_(std::move(other.workDir_)),
      logFile_(std::move(other.logFile_)) {
  // Without this the moved-from object's destructor would stop the server and delete its
  // directory.
  other.owned_ = false;
  other.pid_ = -1;
}

ServerProcess::~ServerProcess() {
  if (owned_ && !reaped_) Stop();
  if (owned_ && !workDir_.empty() && std::getenv("KAVORA_SOAK_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(workDir_, ec);
  }
}

long ServerProcess::RssKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; "VmRSS: 5120 kB" gives 5120, since strtol passes over
    // the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool ServerProcess::IsAlive() const {
  if (pid_ <= 0 || reaped_) return false;
  if (owned_) {
    int status = 0;
    // An exited child stays a zombie until it is waited for, and kill with signal 0 still succeeds
    // on a zombie, so this has to come first.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      const_cast<ServerProcess*>(this)->reaped_ = true;
      return false;
    }
  }
  return kill(pid_, 0) == 0;
}

int ServerProcess::Stop() {
  if (!owned_ || reaped_) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  // Up to 100 polls 50 ms apart give the server about 5 seconds to end by itself before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  reaped_ = true;
  return status;
}

std::vector<std::string> ServerProcess::LogLines() const {
  std::vector<std::string> lines;
  if (logFile_.empty()) return lines;
  std::ifstream in(logFile_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string ServerProcess::ErrorOutput() const {
  if (workDir_.empty()) return {};
  std::ifstream in(workDir_ + "/stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
