#include <kavora/handler/SetupCommands.h>

#include <kavora/account/AccountManager.h>
#include <kavora/base/Config.h>
#include <kavora/base/Logger.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/crypto/KeySealer.h>
#include <kavora/crypto/Signature.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/base/Metrics.h>
#include <kavora/transport/Connections.h>
#include <kavora/transport/Session.h>
#include <kavora/wire/Bodies.h>
#include <kavora/base/Clock.h>

#include <boost/asio/post.hpp>

#include <exception>
#include <string>
#include <utility>

namespace kavora::handler {

SetupCommands::SetupCommands(transport::Connections& server, account::AccountManager& accounts, crypto::Signature& signature,
                             const base::Config& config, Players& players, Resume resume)
    : server_(server),
      accounts_(accounts),
      signature_(signature),
      config_(config),
      players_(players),
      resume_(std::move(resume)) {}

SetupCommands::~SetupCommands() = default;

bool SetupCommands::Login(const wire::Command& command, transport::Session* session) {
  const auto login = wire::Login::Parse(command.Body());

  if (login.version != wire::SupportedClientVersion) {
    session->ReportInfo(base::FormatText("Unsupported Client Version : v%d", login.version));
    session->Send(wire::build::LoginRefused(wire::RefusedUnsupportedVersion));
    return false;
  }

  if (Player* player = players_.Of(*session)) player->udpPort = login.udpPort;
  session->ReportInfo(base::FormatText("UDP destination is %s:%d", session->RemoteAddress(), login.udpPort));
  server_.SendTestPackets(session->RemoteAddress(), login.udpPort);

  const wire::UserId user = accounts_.FindUser(login.key);
  if (user == 0) {
    session->Send(wire::build::NoAccount());
    return true;
  }
  ReleaseBoundUser(*session, user);
  Accept(*session, user);
  return true;
}

bool SetupCommands::Register(const wire::Command& command, transport::Session* session) {
  if (!session) return true;
  // Refused before anything is stored: no key that LoadPeerKey accepts is
  // this long, and the store would keep the body whole for every user.
  if (command.Body().size() > crypto::Encrypter::MaxPeerKeyDerBytes) {
    throw wire::MalformedBody(base::FormatText("public key of %d bytes is longer than the largest accepted (%d bytes)",
                                            command.Body().size(), crypto::Encrypter::MaxPeerKeyDerBytes));
  }
  // Only a key the connection can use makes a user: with an empty or
  // undecodable one nobody could ever read the LoginAccepted, and the user
  // would only fill the table. Loaded first, so a bad key changes nothing.
  if (command.Body().empty()) throw wire::MalformedBody("empty public key");
  session->Cipher().LoadPeerKey(command.Body());
  // The connection will only ever report its newest user when it closes, so
  // the one it had must go offline now or it would stay online for good.
  ReleaseBoundUser(*session, 0);
  const wire::UserId user = accounts_.CreateUser(command.Body());
  if (user == 0) {
    // Released above: the closing connection has no user left to report.
    // Ended as every other end goes, also when its reads are paused and no
    // read is pending to see a closed socket.
    session->SetUserId(0);
    session->End(base::FormatText("Register from %s refused: the user table holds its maximum of %d users",
                                  session->RemoteAddress(), accounts_.MaxUsers()));
    return false;
  }
  Accept(*session, user, true);
  return true;
}

void SetupCommands::Accept(transport::Session& session, wire::UserId user, bool keyLoaded) {
  if (!session.IsAlive()) {
    // Its Closed event has gone out: bound now, the user would stay online
    // for good. It goes the way of every logged-out user instead.
    LogOutUser(user, &session);
    return;
  }
  session.SetUserId(user);
  accounts_.SetOnline(user);
  if (!keyLoaded) session.Cipher().LoadPeerKey(accounts_.PublicKey(user));

  // Alive, checked above: its record is there.
  Player& player = *players_.Of(session);
  const wire::UserId bound = session.User();
  accounts_.SetAddress(bound, session.RemoteAddress());
  accounts_.SetUdpPort(bound, player.udpPort);

  // Copies only: the worker touches neither the session nor the store.
  const crypto::KeySealer sealer = session.Cipher().Sealer();
  player.hold.Begin();
  ++pendingLogins_;
  auto job = [this, sealer, &io = server_.IoContext(), weak = session.weak_from_this(),
              lifetime = std::weak_ptr<int>(lifetime_), user] {
    std::string keyBlob;
    std::string signature;
    std::string failure;
    try {
      keyBlob = sealer.Seal();
      signature = signature_.Sign(keyBlob);
    } catch (const std::exception& error) {
      failure = error.what();
      if (failure.empty()) failure = "login: unknown error";
    }
    boost::asio::post(io, [this, weak, lifetime, user, keyBlob = std::move(keyBlob),
                           signature = std::move(signature), failure = std::move(failure)] {
      // A handler that has gone took the connections' records with it.
      if (lifetime.lock()) FinishLogin(weak, user, keyBlob, signature, failure);
    });
  };
  // A full queue: the loop does the work itself rather than refuse the login.
  if (!workers_.Submit(job)) job();
}

void SetupCommands::FinishLogin(const std::weak_ptr<transport::Session>& weak, wire::UserId user,
                                const std::string& keyBlob, const std::string& signature,
                                const std::string& failure) {
  --pendingLogins_;
  const auto session = weak.lock();
  if (!session) return;
  // Closed meanwhile: its user was logged out then and its record dropped
  // with what it held; nothing goes out now.
  if (!session->IsAlive()) return;
  if (failure.empty()) {
    session->Send(wire::build::LoginAccepted(keyBlob, signature, user));
    base::Metrics::Instance().RecordLogin(base::Clock::SteadyNow() - session->AdmittedAt());
    players_.MarkLoginStep(*session, &Player::keyAccepted);
  } else {
    session->ReportError(failure);
  }
  resume_(*session);
}

bool SetupCommands::StageRequest(const wire::Command&, transport::Session* session) {
  // Both leave before the switch, so the client reads them in plain form.
  session->Send(wire::build::Stage(config_.stage));
  session->Send(wire::build::CipherOn());
  session->EnableEncryption();
  players_.MarkLoginStep(*session, &Player::stageRequested);
  return true;
}

bool SetupCommands::Logout(const wire::Command& command, transport::Session* session) {
  const auto logout = wire::Logout::Parse(command.Body());
  // A client may end only its own user.
  if (logout.user && (*logout.user == 0 || *logout.user != session->User())) {
    return false;
  }
  if (logout.user) LogOutUser(*logout.user, session);
  return true;
}

void SetupCommands::Closed(wire::UserId user) { LogOutUser(user, nullptr); }

void SetupCommands::LogOutUser(wire::UserId user, transport::Session* session) {
  accounts_.SetOffline(user);
  server_.SendToAll(wire::build::UserRevision(user, accounts_.Revision(user)));
  const std::string line = base::FormatText("Logout User: %d", user);
  session ? session->ReportInfo(line) : base::LogInfoLimited(line, base::Logger::Share::Users);
  accounts_.ScheduleRemoval(user);
}

void SetupCommands::ReleaseBoundUser(const transport::Session& session, wire::UserId next) {
  const wire::UserId bound = session.User();
  if (bound != 0 && bound != next) LogOutUser(bound, nullptr);
}

}  // namespace kavora::handler
