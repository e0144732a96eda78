// ostrevin-local-service: see --help and the README's "Local service" section.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include "options.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  const auto parsed = ov::local::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(ov::local::usage_text().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ostrevin-local-service: %s (see --help)\n", parsed.error.c_str());
    return 2;
  }

  // Stop cleanly on Ctrl+C or SIGTERM: a thread waits for the signal, so the
  // server is never touched from a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    ov::local::LocalService service(parsed.options);
    const int port = service.bind();
    std::printf("ostrevin-local-service: listening on https://localhost:%d (%s)\n", port,
                parsed.options.bind.c_str());
    std::fflush(stdout);
    std::thread waiter([&] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      service.stop();
    });
    waiter.detach();
    service.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrevin-local-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
