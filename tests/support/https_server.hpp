/*
 * Constructing the server binds a port picked by the system and starts one thread, which polls the
 * listener together with a pipe; a byte the destructor writes to that pipe ends the loop. A
 * connection is read up to the blank line after the headers, parsed into a request, recorded, and
 * passed to the handler, whose response is written back. The handler runs on the server's thread,
 * so state it shares with the test needs its own locking, and a Gate can hold it there. The
 * recorded requests are read from other threads too, so a mutex guards them.
 */
#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 for tests and benchmarks: one
// connection at a time, every answer closes the connection. The handler
// decides status, headers, body and whether Content-Length is sent. Given no
// certificate it speaks plain HTTP instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ov::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case

  // The lookup is exact, so `name` must be in lower case. A missing header and an empty one both
  // give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  // Written in this order, repeated names included; respond() adds Content-Length and Connection
  // itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Served instead of `body` when set (large bodies without copies).
  std::shared_ptr<const std::string> shared_body;
  // When false, `declared_length` is ignored too for a plain body, and only the close of the
  // connection marks its end. Not consulted when `stream` is set.
  bool send_content_length = true;
  // Announce this length instead of the real one (to cut a body short).
  std::optional<std::size_t> declared_length;
  // Sends the body piece by piece after the head, instead of `body`: called
  // with a writer that answers false once the client has gone. Content-Length
  // is then only sent when `declared_length` is set.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
};

// Holds a server's handler (a stalled answer) until the test opens it. Never
// longer than two minutes, so a failing test cannot hang for ever.
class Gate {
 public:
  // Returns at once if the gate is already open. Running out of time is not reported: the handler
  // simply goes on.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
  }
  void open() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing
      // the flag and going to sleep. The gate stays open, so later waits pass too.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class LoopbackHttpsServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // An empty `cert_file` selects plain HTTP, and `key_file` is then not read.
  LoopbackHttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler)
      : handler_(std::move(handler)) {
    // A client that gives up mid-answer must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!cert_file.empty()) ctx_ = SSL_CTX_new(TLS_server_method());
    if (!cert_file.empty() && (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1))
      throw std::runtime_error("test server: cannot load certificate " + cert_file);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below finds out which.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("test server: pipe");
    // Started last, because run() uses the listener, the pipe and the TLS context without a lock.
    thread_ = std::thread([this] { run(); });
  }

  // The join waits for a handler that is still running, so a test holding one at a Gate should
  // open it before the server is destroyed.
  ~LoopbackHttpsServer() {
    const char byte = 0;
    [[maybe_unused]] auto ignored = ::write(stop_pipe_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  static std::unique_ptr<LoopbackHttpsServer> plain(Handler handler) {
    return std::make_unique<LoopbackHttpsServer>("", "", std::move(handler));
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (ctx_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  // A copy, taken under the lock, so the caller can go through it while the server adds more.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the listener, so connections still queued do not delay the stop.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  void serve(int client) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
    }
    // After a failed TLS handshake nothing is recorded and the handler is not called.
    if (!ssl || SSL_accept(ssl) == 1) {
      const Connection connection{client, ssl};
      std::string head;
      char buffer[4096];
      // The size is tested before each read, so a head without a blank line is given up once it
      // reaches 64 KiB. No further read is made for a request body.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const long n = connection.read(buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        const HttpRequest request = parse(head);
        {
          // Recorded before the handler runs, so a test can see a request whose answer is still
          // held back.
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        respond(connection, handler_(request));
      }
      if (ssl) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
  }

  // One accepted connection, with or without TLS.
  struct Connection {
    int fd;
    SSL* ssl;
    long read(char* data, std::size_t size) const {
      return ssl ? SSL_read(ssl, data, static_cast<int>(size)) : ::recv(fd, data, size, 0);
    }
    long write(const char* data, std::size_t size) const {
      return ssl ? SSL_write(ssl, data, static_cast<int>(size)) : ::send(fd, data, size, MSG_NOSIGNAL);
    }
  };

  // Needs a head with its blank line. For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the
  // target is the 2 characters from 4, "/a".
  static HttpRequest parse(const std::string& head) {
    HttpRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (true) {
      line_end = head.find("\r\n", pos);
      // A line end found right at `pos` is the blank line that closes the headers.
      if (line_end == std::string::npos || line_end == pos) break;
      const std::string line = head.substr(pos, line_end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header replaces the earlier value.
        request.headers[name] = value;
      }
      pos = line_end + 2;
    }
    return request;
  }

  static bool write_all(const Connection& connection, const char* data, std::size_t size) {
    while (size > 0) {
      // Pieces of at most 1 MiB keep the size within the int that SSL_write takes.
      const long n = connection.write(data, std::min<std::size_t>(size, 1 << 20));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static void respond(const Connection& connection, const HttpResponse& response) {
    const std::string& body = response.shared_body ? *response.shared_body : response.body;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.stream) {
      if (response.declared_length) head += "Content-Length: " + std::to_string(*response.declared_length) + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (!write_all(connection, head.data(), head.size())) return;
      // The writer returns false on a failed write, which is the callback's cue to stop.
      response.stream([&](std::string_view data) { return write_all(connection, data.data(), data.size()); });
      return;
    }
    // With a 10-byte body and a declared length of 100, the client is promised 100 bytes and sees
    // the connection close after 10.
    if (response.send_content_length)
      head += "Content-Length: " + std::to_string(response.declared_length.value_or(body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!write_all(connection, head.data(), head.size())) return;
    write_all(connection, body.data(), body.size());
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // run() polls the read end [0]; the destructor writes to [1].
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace ov::testing
