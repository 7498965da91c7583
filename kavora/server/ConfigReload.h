#pragma once

#include <kavora/base/Config.h>

#include <string>

namespace kavora::listener {
class Server;
}  // namespace kavora::listener

namespace kavora::server {

// Reads the configuration file again while the server runs and applies what
// can change without new sockets; the rest waits for the next start.
class ConfigReload {
 public:
  // `live` is the record the handler reads; it and the server's copy change together.
  ConfigReload(std::string fileName, base::Config& live, base::Config::Report current, listener::Server& server);

  // Loop thread only. Logs one line saying what changed, or why nothing did,
  // after an ERROR line for each problem. A file that is missing or does not
  // parse changes nothing; a key with an error keeps its running value, and
  // when the file has a key the server does not know, so do the settings the
  // file does not give. Returns whether the file was read without any error.
  bool Reload();

  // The outcome of the last reading: the one at start until a reload happens.
  // Any error (a problem with one key included) counts as a failure.
  bool LastSucceeded() const { return lastSucceeded_; }
  // When it happened, in seconds since the epoch.
  double LastTime() const { return lastTime_; }

  // Keys whose new value applies at once: the settings table's Live rows.
  static bool AppliesWhileRunning(const std::string& key);

 private:
  std::string fileName_;
  base::Config& live_;
  // What the running settings were read as, for telling what changed.
  base::Config::Report current_;
  listener::Server& server_;
  bool lastSucceeded_;
  double lastTime_;
};

}  // namespace kavora::server
