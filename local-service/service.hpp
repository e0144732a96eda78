// The local service: one HTTPS server on loopback with the REST API, the
// desktop bridge, the web game, rank badges, avatars and the update folder.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "options.hpp"

namespace httplib {
class SSLServer;
}

namespace ov::local {

class Store;
class AttemptLimiter;

class LocalService {
 public:
  // Opens the database and loads the certificate; throws std::runtime_error
  // with a message for the user when either fails.
  explicit LocalService(ServiceOptions options);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Binds the listening socket and returns the port (useful with port 0).
  int bind();
  // Serves until stop(); call after bind(). stop() may come from any
  // thread, also before run() has begun.
  void run();
  void stop();

  Store& store() { return *store_; }

 private:
  void install_routes();
  void install_filters();
  void install_auth_routes();
  void install_history_routes();
  void install_game_routes();
  void install_page_routes();
  void install_update_routes();
  void install_bench_routes();
  ServiceOptions options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<AttemptLimiter> login_attempts_;
  std::unique_ptr<AttemptLimiter> recovery_attempts_;
  std::map<int, std::string> badges_;
  std::atomic<bool> run_called_{false}, run_finished_{false}, stop_requested_{false};
};

}  // namespace ov::local
