/*
 * Keeps the token as one secret-service item through libsecret's blocking calls, found by the
 * schema name and one fixed attribute pair. load, save and clear each take the mutex and share
 * clear_locked for removal, which relies on the caller holding it. Service errors leave through
 * fail as a CommandError.
 */
#include "system/token_store.hpp"

#include <libsecret/secret.h>

#include "bridge/command.hpp"
#include "names.hpp"

namespace ov::host {

namespace {

// Marks the one entry among the schema's; the schema name tells programs apart.
constexpr const char* kAttributeValue = "current";
// Stored with the entry: the text every earlier version wrote.
constexpr const char* kLabel = OV_PRODUCT_NAME " session";

// The schema borrows the characters of name, so that string must outlive it. The attribute with a
// null name ends the list.
SecretSchema make_schema(const std::string& name) {
  SecretSchema schema{};
  schema.name = name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {kTokenAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Takes over error and frees it once its text is copied; a null error gets the fallback text.
[[noreturn]] void fail(const char* operation, GError* error) {
  std::string text = std::string("Failed to ") + operation + " the session token: ";
  text += error && error->message ? error->message : "the secret service did not answer";
  if (error) g_error_free(error);
  throw bridge::CommandError(text);
}

}  // namespace

TokenStore::TokenStore(std::string schema) : schema_(std::move(schema)) {}

std::optional<std::string> TokenStore::load() {
  std::lock_guard lock(mutex_);
  const SecretSchema schema = make_schema(schema_);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&schema, nullptr, &error,
                                                          kTokenAttribute.data(), kAttributeValue, nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    fail("read", error);
  }
  // No error and no value means there is no entry.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> token;
  if (bytes && length > 0 && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
    token.emplace(bytes, length);
  // bytes belongs to value, so the token is copied out before this release.
  secret_value_unref(value);
  // Unreadable contents: treat as no entry, and do not trip over it again.
  if (!token) clear_locked("remove the damaged entry of");
  return token;
}

void TokenStore::save(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (token.empty()) {
    // Calling clear() here would lock the non-recursive mutex a second time.
    clear_locked("remove");
    return;
  }
  const SecretSchema schema = make_schema(schema_);
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, kLabel, value,
                                                            nullptr, &error, kTokenAttribute.data(),
                                                            kAttributeValue, nullptr);
  secret_value_unref(value);
  if (!stored || error) fail("store", error);
}

void TokenStore::clear() {
  std::lock_guard lock(mutex_);
  clear_locked("remove");
}

void TokenStore::clear_locked(const char* operation) {
  const SecretSchema schema = make_schema(schema_);
  GError* error = nullptr;
  // The result is ignored because false without an error only means nothing matched, so clearing
  // an absent entry succeeds.
  secret_password_clear_sync(&schema, nullptr, &error, kTokenAttribute.data(), kAttributeValue, nullptr);
  if (error) fail(operation, error);
}

}  // namespace ov::host
