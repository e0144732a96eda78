// Benchmark driver for the updater's download path.
//   serve <cert.pem> <key.pem> <file> <port-file>   HTTPS on 127.0.0.1 until stdin closes
//   fetch <url> <signature-file> <pubkey-file> <ca.pem> <version>
//        downloads and verifies through the updater service, then prints
//        "bytes=<n> peak_rss_kib=<n>"
#include "update/updater_service.hpp"

#include "../tests/support/https_server.hpp"
#include "../tests/support/update_fixtures.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <iostream>

namespace {

// Ignores what each message holds and only counts it; fetch prints the total as "events".
struct CountingChannel : ov::bridge::Channel {
  std::size_t messages = 0;
  void send(const nlohmann::json&) override { ++messages; }
  void end() override {}
};

// The file is read once, and each response points at that same shared string, so large payloads
// are not read or copied again in this handler.
int serve(const std::string& cert, const std::string& key, const std::string& file, const std::string& port_file) {
  auto body = std::make_shared<const std::string>(ov::testing::read_file(file));
  ov::testing::LoopbackHttpsServer server(cert, key, [body](const ov::testing::HttpRequest&) {
    ov::testing::HttpResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.shared_body = body;
    return response;
  });
  // The port comes from the constructed server, so this file can only be written after it; the
  // fetching side needs it to build its URL.
  ov::testing::write_file(port_file, std::to_string(server.port()));
  std::string line;
  // Input lines are ignored. End of input ends the loop, and returning then destroys the server.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Stands in for an earlier update check: it puts a pending update into the resource table itself,
// then passes its id to the download command.
int fetch(const std::string& url, const std::string& signature_file, const std::string& pubkey_file,
          const std::string& ca, const std::string& version) {
  ov::bridge::ResourceTable resources;
  auto channel = std::make_shared<CountingChannel>();
  // Any channel reference resolves to the one counter, so the "__CHANNEL__:0" below needs no page
  // behind it.
  ov::bridge::CallContext ctx{"main", resources, [&](const nlohmann::json&) { return channel; }};

  auto pending = std::make_shared<ov::update::PendingUpdate>();
  pending->app_name = "Ostrevin";
  pending->version = version;
  pending->download_url = url;
  pending->signature = ov::testing::base64(ov::testing::read_file(signature_file));
  pending->settings.pubkey = ov::testing::base64(ov::testing::read_file(pubkey_file));
  const auto rid = resources.add(pending);

  ov::update::UpdaterEnvironment environment;
  environment.extra_ca_file = ca;
  environment.extra_ca_origin = "https://127.0.0.1";
  ov::update::UpdaterService updater(pending->settings, ov::update::AppIdentity{}, environment);
  try {
    const auto bytes_rid = updater.download({{"rid", rid}, {"onEvent", "__CHANNEL__:0"}}, ctx);
    const auto bytes = resources.get<ov::update::DownloadedUpdate>(bytes_rid.get<std::uint32_t>());
    // ru_maxrss is the highest resident size over the whole process, in KiB on Linux, so startup
    // counts too. Running serve as a separate process keeps its copy of the file out of the
    // figure.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%llu events=%zu peak_rss_kib=%ld\n", static_cast<unsigned long long>(bytes->file.size()), channel->messages, usage.ru_maxrss);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // argc includes the program name and the mode, hence 6 for four arguments and 7 for five.
  if (mode == "serve" && argc == 6) return serve(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "fetch" && argc == 7) return fetch(argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::fprintf(stderr, "usage: %s serve <cert> <key> <file> <port-file> | fetch <url> <sig> <pub> <ca> <version>\n",
               argv[0]);
  return 2;
}
