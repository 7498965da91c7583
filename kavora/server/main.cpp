#include <kavora/account/AccountManager.h>
#include <kavora/base/Config.h>
#include <kavora/base/LogRetention.h>
#include <kavora/base/Logger.h>
#include <kavora/base/Version.h>
#include <kavora/crypto/KeyFingerprint.h>
#include <kavora/crypto/Signature.h>
#include <kavora/crypto/SigningKeyFile.h>
#include <kavora/handler/CommandHandler.h>
#include <kavora/listener/Server.h>
#include <kavora/server/AdminApi.h>
#include <kavora/server/AdminToken.h>
#include <kavora/server/ClientPresence.h>
#include <kavora/server/CommandLine.h>
#include <kavora/server/LogTicker.h>
#include <kavora/server/MemoryReturn.h>
#include <kavora/server/ConfigFeedback.h>
#include <kavora/server/ConfigReload.h>
#include <kavora/server/MetricsPage.h>
#include <kavora/server/ProcessSignals.h>
#include <kavora/server/ServiceNotify.h>

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

using namespace kavora::base;
using namespace kavora::account;

namespace kavora::server {

namespace {
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

void LogConfigErrors(const base::Config::Report& report, const std::string& configFile) {
  if (!report.fileFound) LogInfo(ConfigFeedback::MissingFileLine(configFile));
  for (const auto& line : ConfigFeedback::ErrorLines(report, configFile)) LogError(line);
}

// Removes the oldest log files beyond the configured count, after the
// start lines so that those come first in the new file.
void ApplyLogRetention(const base::Config& config) {
  const std::filesystem::path current = base::Logger::Instance().FilePath();
  const auto result =
      base::log_retention::KeepNewest(current.parent_path(), config.log_keep_files, current.filename().string());
  for (const auto& error : result.errors) base::LogError("Log retention: could not remove " + error);
  if (!result.removed.empty()) {
    base::LogInfo("Log retention: removed %d old log file%s, oldest %s (log_keep_files %d)", result.removed.size(),
            result.removed.size() == 1 ? "" : "s", result.removed.front(), config.log_keep_files);
  }
}

// --public-key: the public half of the configured key file, which is read
// but never made here.
int PrintPublicKey(const std::string& configFile) {
  const base::Config config(configFile);
  if (config.signing_key_file.empty()) {
    std::cerr << "kavora-server: " << configFile << " sets no signing_key_file; every start makes a new key\n";
    return ExitFailed;
  }
  try {
    std::cout << crypto::SigningKeyFile::PublicKeyPem(crypto::SigningKeyFile::Load(config.signing_key_file)->PublicKeyDer());
    return 0;
  } catch (const crypto::SigningKeyFile::Error& error) {
    std::cerr << "kavora-server: " << error.what() << "\n";
    return ExitFailed;
  }
}

// A stage runs in its state directory: its log and its relative file
// settings are there, wherever the command was started.
bool EnterStateDirectory(const CommandLine& commandLine) {
  if (commandLine.StateDirectory().empty()) return true;
  std::error_code error;
  std::filesystem::current_path(commandLine.StateDirectory(), error);
  if (!error) return true;
  std::cerr << "kavora-server: cannot enter " << commandLine.StateDirectory() << ": " << error.message() << "\n";
  return false;
}
}  // namespace

// The whole process, in the server's namespace; main only hands over.
int Run(int argc, char** argv) {
  const CommandLine commandLine(argc, argv);
  switch (commandLine.Requested()) {
    case CommandLine::Action::Help:
      std::cout << CommandLine::Usage();
      return 0;
    case CommandLine::Action::Version:
      std::cout << version::Name << " (package " << version::Package << ")\n";
      return 0;
    case CommandLine::Action::CheckConfig:
      return ConfigFeedback::CheckConfig(commandLine.ConfigFile(), commandLine.ConfigNamed(), std::cout);
    case CommandLine::Action::PublicKey:
      if (!EnterStateDirectory(commandLine)) return ExitFailed;
      return PrintPublicKey(commandLine.ConfigFile());
    case CommandLine::Action::Invalid:
      std::cerr << commandLine.Error() << "\n" << CommandLine::Usage();
      return ExitUsage;
    case CommandLine::Action::Run:
      break;
  }

  // Large buffers (the write queue of a client that stopped reading) get
  // mappings of their own, so freeing one hands the memory back to the system.
  // A fixed threshold also stops the allocator from raising it after such a
  // free and keeping later large buffers in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  if (!EnterStateDirectory(commandLine)) return ExitFailed;
  ProcessSignals::Defer();

  base::Config::Report report;
  // Not const: a reload changes what later logins are told.
  const std::string& configFile = commandLine.ConfigFile();
  base::Config config(configFile, &report);

  try {
    base::LogInfo("%s", version::Banner);
  } catch (const std::exception& error) {
    // Without a log every later line would fail the same way.
    std::cerr << error.what() << "\nStop Server\n";
    return ExitFailed;
  }
  // A file named on the command line is the one meant: without it, every
  // default (another port, no admin API, a new signing key) is no stage.
  if (commandLine.ConfigNamed()) {
    if (const std::string refusal = ConfigFeedback::NamedFileRefusal(report, configFile); !refusal.empty()) {
      base::LogError(refusal);
      base::LogInfo("Stop Server");
      return ExitFailed;
    }
  }

  bool configLogged = false;
  bool stoppedBySignal = false;
  bool drained = false;
  try {
    // A key file that cannot be used ends the start here: a silent new key
    // would break every client that pinned the old one.
    crypto::SigningKeyFile::Loaded signing;
    if (config.signing_key_file.empty()) {
      signing.signature = std::make_unique<crypto::Signature>();
    } else {
      signing = crypto::SigningKeyFile::LoadOrCreate(config.signing_key_file);
    }
    crypto::Signature& signature = *signing.signature;
    account::AccountManager accounts(AccountManager::DefaultRemovalDelay, static_cast<std::size_t>(config.max_users));
    listener::Server server(config);
    auto commands = std::make_shared<handler::CommandHandler>(server, accounts, signature, config);
    auto handler = std::make_shared<listener::Server::Handler>(
        [commands](transport::ConnectionEvent event) { (*commands)(std::move(event)); });

    // Declared after the server so that it ends first: the watch is joined
    // before the server it stops is destroyed.
    ClientPresence presence;
    if (presence.IsPresent()) {
      presence.Watch([&server] { server.Stop(); });
    } else {
      base::LogInfo("Stand-alone Mode");
    }

    LogConfigErrors(report, configFile);
    base::LogInfo(ConfigFeedback::SettingsLine(config, report, server.LocalPort()));
    base::Logger::Instance().SetBudget(config.log_lines_per_second, config.log_bytes_per_second);
    configLogged = true;
    ApplyLogRetention(config);

    ConfigReload reload(configFile, config, report, server);
    std::optional<MetricsPage> metrics;
    if (config.metrics_port != 0) {
      metrics.emplace(server.IoContext(),
                      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(config.metrics_address),
                                                     config.metrics_port),
                      server, reload);
      base::LogInfo("Metrics at %s", metrics->Url());
    }
    if (!config.signing_key_file.empty()) {
      base::LogInfo("Signing key %s%s: SHA-256 fingerprint %s", config.signing_key_file,
              signing.created ? " (made now)" : "", crypto::KeyFingerprint(signature.PublicKeyDer()));
      if (!signing.publicKeyError.empty()) base::LogError(signing.publicKeyError);
    }

    for (const auto& problem : server.LoadBans()) base::LogError(problem);
    if (const auto bans = server.Bans().List(admission::BanList::Now()); !bans.empty()) {
      base::LogInfo("Bans kept in %s: %d", config.bans_file, bans.size());
    }
    std::optional<AdminApi> admin;
    if (config.admin_port != 0 && admin_token::OpenToOthers(config.admin_token_file)) {
      // A token others can read is anybody's: refused as a signing key is.
      base::LogError(base::FormatText("%s can be read or written by other users; the admin API stays off until it "
                                      "is chmod 600",
                                      config.admin_token_file));
    } else if (config.admin_port != 0) {
      bool made = false;
      std::string token = admin_token::LoadOrCreate(config.admin_token_file, &made);
      if (made) base::LogInfo("Admin token made in %s", config.admin_token_file);
      admin.emplace(server.IoContext(),
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(config.admin_address),
                                                   config.admin_port),
                    server, accounts, std::move(token));
      base::LogInfo("Admin console at %s", admin->Url());
    }

    ServiceNotify notify(server.IoContext());
    const std::string listening = "Listening on port " + std::to_string(server.LocalPort()) + " (TCP and UDP)";
    ProcessSignals signals(
        server.IoContext(),
        [&server, &notify, &config] {
          notify.Stopping();
          // The grace as the configuration says now: a reload may change it.
          const int32_t grace = config.stop_grace_seconds;
          const int32_t open = server.ConnectionCount();
          if (grace <= 0 || open == 0) {
            server.Stop();
            return false;
          }
          base::LogInfo("Stopping within %d s: refusing new connections, %d connections open", grace, open);
          server.Operators().Drain(std::chrono::seconds(grace));
          return true;
        },
        [&server] { server.Stop(); },
        [&reload, &notify, &listening] {
          notify.Reloading();
          reload.Reload();
          notify.Ready(listening);
        });
    LogTicker ticker(server.IoContext());
    MemoryReturn memoryReturn(server.IoContext());

    // The first thing the run loop does: both sockets listen by now.
    boost::asio::post(server.IoContext(), [&notify, &listening] { notify.Ready(listening); });
    server.Start(handler);
    stoppedBySignal = signals.StopRequested();
    drained = server.Operators().Drained();
  } catch (const std::exception& error) {
    // The settings may well explain why the start failed.
    if (!configLogged) LogConfigErrors(report, configFile);
    base::LogError(error.what());
    base::LogInfo("Stop Server");
    return ExitFailed;
  } catch (...) {
    base::LogError("unknown error");
    base::LogInfo("Stop Server");
    return ExitFailed;
  }
  // Everything above is torn down by now, every connection closed.
  if (stoppedBySignal || drained) base::LogInfo("Stop Server");
  return 0;
}

}  // namespace kavora::server

int main(int argc, char** argv) { return kavora::server::Run(argc, argv); }
