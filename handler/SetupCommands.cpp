/*
 * Takes a connection from its first request to a bound, online user and back again. Login looks up
 * an existing account and Register creates one; both log out a different user still bound to the
 * session, then meet in Accept, which binds the new user and sends the key material. Logout serves
 * clients as well as the notice of a closed connection, and ends in LogOutUser like the release of
 * a bound user. The user id held by the session ties these steps together, so it must be read
 * before Accept overwrites it.
 */
#include "handler/SetupCommands.h"

#include "account/AccountManager.h"
#include "crypto/Signature.h"
#include "handler/CommandHandler.h"
#include "network/CommandNumber.h"
#include "network/Encoding.h"
#include "network/Metrics.h"
#include "network/Server.h"
#include "network/Session.h"
#include "server/Config.h"
#include "server/Logger.h"

#include <string>

namespace {

// True for the notice a closing session makes, which carries no session at all;
// a client's frame always carries one, even once it has expired.
bool CarriesNoSession(const std::weak_ptr<network::Session>& session) {
  const std::weak_ptr<network::Session> none;
  // Neither pointer ordering before the other means that they share an owner, here none at all. An
  // expired pointer still has its control block and so differs from an empty one, which expired()
  // or lock() could not tell apart.
  return !session.owner_before(none) && !none.owner_before(session);
}

}  // namespace

// Only references are kept, so all four objects must outlive this one.
SetupCommands::SetupCommands(network::Server& server, AccountManager& accounts, Signature& signature,
                             const Config& config)
    : server_(server), accounts_(accounts), signature_(signature), config_(config) {}

void SetupCommands::Login(const network::Command& command) {
  auto session = command.Session().lock();
  if (!session) return;

  std::string key;
  uint16_t version = 0;
  uint16_t udpPort = 0;
  network::Decode(command.Body(), key, version, udpPort);

  // Checked before anything is stored or looked up, so a refused client leaves the session's port
  // and bound user as they were.
  if (version != network::SupportedClientVersion) {
    LogInfo("Unsupported Client Version : v%d", version);
    session->Send(network::build::LoginRefused(network::RefusedUnsupportedVersion));
    return;
  }

  // Stored first because the log line, the test packets and later Accept all read the port back
  // from the session.
  session->SetUdpPort(udpPort);
  LogInfo("UDP destination is %s:%d", session->GetRemoteAddress(), session->GetUdpPort());
  server_.SendTestPackets(session->GetRemoteAddress(), session->GetUdpPort());

  const UserId user = accounts_.FindUser(key);
  // Id 0 stands for no account. The client is told so, and a user already bound to the session
  // stays bound.
  if (user == 0) {
    session->Send(network::build::NoAccount());
    LogInfo(CommandHandler::ReceiveLine(command));
    return;
  }
  // A session bound to 7 that logs in as 7 again keeps its user online; logging in as 9 logs 7 out
  // first.
  ReleaseBoundUser(*session, user);
  Accept(*session, command, user);
}

void SetupCommands::Register(const network::Command& command) {
  auto session = command.Session().lock();
  if (!session) {
    LogInfo(CommandHandler::ReceiveLine(command));
    return;
  }
  // The connection will only ever report its newest user when it closes, so
  // the one it had must go offline now or it would stay online for good.
  ReleaseBoundUser(*session, 0);
  // The whole body is handed over as the key, with no decoding as in Login.
  const UserId user = accounts_.CreateUser(command.Body());
  Accept(*session, command, user);
}

// Shared end of Login and Register; `user` must be an existing account, since its key is read from
// the store.
void SetupCommands::Accept(network::Session& session, const network::Command& command, uint32_t user) {
  session.SetUserId(static_cast<int32_t>(user));
  accounts_.SetOnline(user);
  session.GetEncrypter().LoadPeerKey(accounts_.GetPublicKey(user));

  const auto bound = static_cast<UserId>(session.GetUserId());
  accounts_.SetAddress(bound, session.GetRemoteAddress());
  accounts_.SetUdpPort(bound, session.GetUdpPort());

  const std::string keyBlob = session.GetEncrypter().MakeKeyBlob();
  // The signature covers exactly the bytes sent beside it, so the blob must not change between
  // here and the reply.
  const std::string signature = signature_.Sign(keyBlob);
  session.Send(network::build::LoginAccepted(keyBlob, signature, user));
  // Measures from the session's admission to the sent reply; an exception in an earlier step
  // leaves no login recorded.
  network::Metrics::Instance().RecordLogin(std::chrono::steady_clock::now() - session.AdmittedAt());
  LogInfo(CommandHandler::ReceiveLine(command));
}

void SetupCommands::StageRequest(const network::Command& command) {
  auto session = command.Session().lock();
  if (!session) return;
  // Both leave before the switch, so the client reads them in plain form.
  session->Send(network::build::Stage(config_.stage));
  session->Send(network::build::CipherOn());
  session->EnableEncryption();
  LogInfo(CommandHandler::ReceiveLine(command));
}

void SetupCommands::Logout(const network::Command& command) {
  const std::string& body = command.Body();
  if (!CarriesNoSession(command.Session())) {
    // Sent by a client: it may end only its own user.
    auto session = command.Session().lock();
    if (!session) return;
    if (!body.empty()) {
      uint32_t named = 0;
      network::Decode(body, named);
      // An unbound session has id 0, so without the test for 0 a body naming 0 would match it. A
      // session bound to 7 that names 9 is ignored.
      if (named == 0 || named != static_cast<uint32_t>(session->GetUserId())) return;
    }
  }

  // An empty body names nobody, so it is logged and no user goes offline.
  if (body.empty()) {
    LogInfo(CommandHandler::ReceiveLine(command));
    return;
  }
  uint32_t user = 0;
  network::Decode(body, user);
  LogOutUser(user);
  LogInfo(CommandHandler::ReceiveLine(command));
}

// The revision is read after SetOffline, so the others are told the value that going offline
// leaves behind. Removal is scheduled last, once the user has been announced.
void SetupCommands::LogOutUser(uint32_t user) {
  accounts_.SetOffline(user);
  server_.SendToAll(network::build::UserRevision(user, accounts_.GetRevision(user)));
  LogInfo("Logout User: %d", user);
  accounts_.ScheduleRemoval(user);
}

void SetupCommands::ReleaseBoundUser(const network::Session& session, uint32_t next) {
  const auto bound = static_cast<UserId>(session.GetUserId());
  // Passing 0 as `next` releases whoever is bound, because a bound id is never 0 here.
  if (bound != 0 && bound != next) LogOutUser(bound);
}
