#include <kavora/listener/HttpListener.h>

#include <kavora/admission/PeerAddress.h>
#include <kavora/base/SocketError.h>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

namespace kavora::listener {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

struct HttpListener::Shared {
  explicit Shared(boost::asio::any_io_executor executorIn) : executor(std::move(executorIn)) {}

  Limits limits;
  DeferredHandler handler;
  // Every open connection, oldest first.
  std::list<Connection*> open;
  // Answers from other threads reach the connections through the executor
  // only while the listener is there: its owner may destroy the io_context
  // right after the listener.
  boost::asio::any_io_executor executor;
  std::mutex replyMutex;
  bool listening = true;
};

struct HttpListener::Reply::Target {
  std::shared_ptr<Shared> shared;
  std::weak_ptr<Connection> connection;
};

// One request, one answer, then closed.
class HttpListener::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string address, std::string group, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)),
        answerWait_(stream_.get_executor()),
        address_(std::move(address)),
        group_(std::move(group)),
        buffer_(shared->limits.maxHeadBytes + shared->limits.maxBodyBytes),
        shared_(std::move(shared)) {
    self_ = shared_->open.insert(shared_->open.end(), this);
  }

  // The handler's answer; only the first counts, and none after a cut.
  void Deliver(Response response) {
    if (answered_ || cut_) return;
    answered_ = true;
    answerWait_.cancel();
    Answer(std::move(response));
  }
  ~Connection() { shared_->open.erase(self_); }

  const std::string& Group() const { return group_; }
  // Still waiting for its request, and not cut yet.
  bool Reading() const { return reading_ && !cut_; }
  bool Counts() const { return !cut_; }

  // Makes room for a newcomer: the pending read ends and the connection goes.
  void Cut() {
    cut_ = true;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  void Start() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.maxHeadBytes));
    parser_->body_limit(shared_->limits.maxBodyBytes);
    // One deadline for the whole request, however it trickles in.
    stream_.expires_after(shared_->limits.requestDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                       self->OnRead(error);
                     });
  }

 private:
  void OnRead(const boost::system::error_code& error) {
    reading_ = false;
    if (cut_) return;
    if (!error) {
      if (!shared_->handler) {
        Deliver(Response());
        return;
      }
      // An answer that does not come in time (a busy run loop) is a 503, so
      // the connection's time stays bounded.
      answerWait_.expires_after(shared_->limits.answerDeadline);
      answerWait_.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
        if (waited) return;
        Request bare;
        bare.version(11);
        self->Deliver(MakeResponse(bare, http::status::service_unavailable, "text/plain", "No answer in time\n"));
      });
      shared_->handler(parser_->get(), address_,
                       Reply(std::make_shared<Reply::Target>(Reply::Target{shared_, weak_from_this()})));
      return;
    }
    // Requests that broke a limit or the grammar get a short answer; a peer
    // that left or ran out of time gets nothing.
    Request bare;
    bare.version(11);
    if (error == http::error::header_limit) {
      Answer(MakeResponse(bare, http::status::request_header_fields_too_large, "text/plain",
                          "Request head too large\n"));
    } else if (error == http::error::body_limit) {
      Answer(MakeResponse(bare, http::status::payload_too_large, "text/plain", "Request body too large\n"));
    } else if (error.category() == http::make_error_code(http::error::bad_target).category() &&
               error != http::error::end_of_stream && error != http::error::partial_message) {
      Answer(MakeResponse(bare, http::status::bad_request, "text/plain", "Bad request\n"));
    }
  }

  void Answer(Response response) {
    // The answer to HEAD, refusals included, is the head of the GET answer:
    // its length and no body, whatever the handler built.
    if (parser_->is_header_done() && parser_->get().method() == http::verb::head) {
      const std::size_t length = response.body().size();
      response.body().clear();
      if (length > 0) response.content_length(length);
    }
    response_ = std::move(response);
    response_.keep_alive(false);
    stream_.expires_after(shared_->limits.answerDeadline);
    http::async_write(stream_, response_, [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
      boost::system::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  boost::beast::tcp_stream stream_;
  boost::asio::steady_timer answerWait_;
  std::string address_;
  std::string group_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::shared_ptr<Shared> shared_;
  std::list<Connection*>::iterator self_;
  bool reading_ = true;
  bool answered_ = false;
  bool cut_ = false;
};

void HttpListener::Reply::operator()(Response response) const {
  if (!target_) return;
  std::lock_guard lock(target_->shared->replyMutex);
  if (!target_->shared->listening) return;
  // At once when called on the listener's own thread.
  boost::asio::dispatch(target_->shared->executor,
                        [connection = target_->connection, response = std::move(response)]() mutable {
                          if (auto c = connection.lock()) c->Deliver(std::move(response));
                        });
}

HttpListener::HttpListener(boost::asio::io_context& io, const tcp::endpoint& endpoint, const char* socketName,
                           Limits limits, Handler handler)
    : HttpListener(io, endpoint, socketName, limits,
                   [handler = std::move(handler)](const Request& request, const std::string& peer, Reply reply) {
                     reply(handler ? handler(request, peer) : Response());
                   }) {}

HttpListener::HttpListener(boost::asio::io_context& io, const tcp::endpoint& endpoint, const char* socketName,
                           Limits limits, DeferredHandler handler)
    : acceptor_(io), acceptRetry_(io), shared_(std::make_shared<Shared>(io.get_executor())) {
  shared_->limits = limits;
  shared_->handler = std::move(handler);
  base::CheckedSocketCall("open", [&](auto& error) { acceptor_.open(endpoint.protocol(), error); });
  base::CheckedSocketCall("set_option", [&](auto& error) { acceptor_.set_option(tcp::acceptor::reuse_address(true), error); });
  base::CheckedSocketCall("bind", [&](auto& error) { acceptor_.bind(endpoint, error); },
                    base::SocketPlace(socketName, endpoint.address(), endpoint.port()));
  base::CheckedSocketCall("listen",
                    [&](auto& error) { acceptor_.listen(boost::asio::socket_base::max_listen_connections, error); });
  Accept();
}

HttpListener::~HttpListener() {
  // Connections held by pending operations may outlive the listener; they
  // must not call back into its owner, nor answers reach them.
  {
    std::lock_guard lock(shared_->replyMutex);
    shared_->listening = false;
  }
  shared_->handler = nullptr;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

uint16_t HttpListener::Port() const {
  boost::system::error_code error;
  return acceptor_.local_endpoint(error).port();
}

std::string HttpListener::BaseUrl() const {
  boost::system::error_code error;
  const tcp::endpoint bound = acceptor_.local_endpoint(error);
  const std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  return "http://" + host + ":" + std::to_string(bound.port());
}

std::size_t HttpListener::OpenConnections() const {
  return static_cast<std::size_t>(
      std::count_if(shared_->open.begin(), shared_->open.end(), [](const Connection* c) { return c->Counts(); }));
}

void HttpListener::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      // Out of descriptors and the like: try again shortly, without spinning.
      acceptRetry_.expires_after(AcceptRetryDelay);
      acceptRetry_.async_wait([this](const boost::system::error_code& waited) {
        if (!waited) Accept();
      });
      return;
    }
    boost::system::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (!peerError) {
      const std::string address = admission::PeerAddressText(peer.address());
      const Limits& limits = shared_->limits;
      const std::string group = admission::PeerGroupText(peer.address(), limits.ipv6PrefixLength);
      std::size_t all = 0;
      std::size_t fromAddress = 0;
      Connection* oldestReading = nullptr;
      Connection* oldestReadingHere = nullptr;
      for (Connection* c : shared_->open) {
        if (!c->Counts()) continue;
        ++all;
        const bool here = c->Group() == group;
        if (here) ++fromAddress;
        if (c->Reading()) {
          if (oldestReading == nullptr) oldestReading = c;
          if (here && oldestReadingHere == nullptr) oldestReadingHere = c;
        }
      }
      bool room = true;
      if (fromAddress >= limits.maxPerAddress) {
        room = oldestReadingHere != nullptr;
        if (room) {
          if (oldestReading == oldestReadingHere) oldestReading = nullptr;
          oldestReadingHere->Cut();
          --all;
        }
      }
      if (room && all >= limits.maxConnections) {
        room = oldestReading != nullptr;
        if (room) oldestReading->Cut();
      }
      if (room) std::make_shared<Connection>(std::move(socket), address, group, shared_)->Start();
      // Otherwise the socket closes as it goes out of scope.
    }
    Accept();
  });
}

HttpListener::Response MakeResponse(const HttpListener::Request& request, http::status status,
                                    const std::string& contentType, std::string body) {
  HttpListener::Response response(status, request.version() == 0 ? 11 : request.version());
  response.keep_alive(false);
  if (!contentType.empty()) response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

}  // namespace kavora::listener
