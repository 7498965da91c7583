#include "account/AccountManager.h"
#include "base/Config.h"
#include "base/Logger.h"
#include "base/Version.h"
#include "crypto/Signature.h"
#include "handler/CommandHandler.h"
#include "network/Server.h"
#include "server/ClientPresence.h"

#include <malloc.h>

#include <exception>
#include <iostream>
#include <memory>

namespace {
const char* const kConfigFile = "config.json";
}  // namespace

int main() {
  // Large buffers (the write queue of a client that stopped reading) get
  // mappings of their own, so freeing one hands the memory back to the system.
  // A fixed threshold also stops the allocator from raising it after such a
  // free and keeping later large buffers in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  const Config config(kConfigFile);

  try {
    LogInfo("%s", version::Banner);
  } catch (const std::exception& error) {
    // Without a log every later line would fail the same way.
    std::cerr << error.what() << "\nStop Server\n";
    return 0;
  }

  try {
    Signature signature;
    AccountManager accounts(AccountManager::DefaultRemovalDelay, static_cast<std::size_t>(config.max_users));
    network::Server server(config);
    auto handler =
        std::make_shared<network::Server::Handler>(CommandHandler(server, accounts, signature, config));

    // Declared last so that it ends first: the watch is joined before the
    // server it stops is destroyed.
    ClientPresence presence;
    if (presence.IsPresent()) {
      presence.Watch([&server] { server.Stop(); });
    } else {
      LogInfo("Stand-alone Mode");
    }

    server.Start(handler);
  } catch (const std::exception& error) {
    LogError(error.what());
    LogInfo("Stop Server");
  } catch (...) {
    LogError("unknown error");
    LogInfo("Stop Server");
  }
  return 0;
}
