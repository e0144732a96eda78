#pragma once
// The update layer's general error type.
#include <stdexcept>

namespace ov::update {

// Every failure of the update client; its text reaches the page unchanged.
// A failed request has kinds of its own (HttpError, BodyTooLargeError in
// update/http_client.hpp).
struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ov::update
