// The updater's HTTP on Linux: libcurl (update/http_client.cpp).
#include "update/http_client.hpp"

namespace ov::update {
namespace {

class CurlHttpClient final : public HttpClient {
 public:
  ResponseHead get(const std::string& url, const HttpOptions& options, std::string_view accept,
                   const ChunkHandler& on_chunk) override {
    return http_get(url, options, accept, on_chunk);
  }
};

}  // namespace

std::shared_ptr<HttpClient> system_http_client() {
  // Made on the first call and then shared by every caller; C++ initialises a local static once
  // even when threads race here, and the class holds no state.
  static const auto client = std::make_shared<CurlHttpClient>();
  return client;
}

}  // namespace ov::update
