/*
 * Keeps tokens and accepted versions as text under fixed keys, with two places behind them: the
 * keyring, reached over a method channel, and a JSON file. The public methods trim or combine
 * values and go through _read, _write and _delete, which try the keyring first and treat a
 * SecretStorageError as the signal to use the file. The file is handled as one whole map:
 * _fileValues loads it, the caller changes an entry, and _saveFileValues replaces it. Other
 * exceptions pass through to the caller.
 */
#include "src/services/credential_store.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "embedder/plugins/secret_storage_plugin.h"
#include "src/support/ascii_text.h"
#include "src/support/channel_call.h"
#include "src/support/file_util.h"
#include "src/support/json_decode.h"

namespace korvel::app {

std::optional<std::string> localDataRoot() {
  const char* xdg = g_getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::string(xdg);
  const char* home = g_getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share";
  return std::nullopt;
}

ChannelSecretStorage::ChannelSecretStorage(embedder::Messenger* messenger)
    : channel_(messenger, embedder::kSecretStorageChannel, embedder::Side::kApp) {}

Task<embedder::MethodResponse> ChannelSecretStorage::_call(std::string method, GVariant* arguments) {
  // Held in the coroutine's frame, so the arguments are still there while the answer is awaited.
  VariantRef args(arguments);
  embedder::MethodResponse r = co_await InvokeOnChannel(&channel_, method, args.get());
  switch (r.kind()) {
    case embedder::MethodResponse::Kind::kSuccess:
      co_return r;
    case embedder::MethodResponse::Kind::kError:
      throw SecretStorageError("Secret storage failed: " + r.error_message());
    case embedder::MethodResponse::Kind::kNotImplemented:
      break;
  }
  // No plug-in in this host: as unusable as a missing keyring.
  throw SecretStorageError("Secret storage is not available");
}

namespace {
// Only a write passes a value; read and delete send the key alone.
GVariant* KeyArgs(const std::string& key, const std::string* value = nullptr) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "key", g_variant_new_string(key.c_str()));
  if (value) g_variant_builder_add(&b, "{sv}", "value", g_variant_new_string(value->c_str()));
  return g_variant_builder_end(&b);
}
}  // namespace

Task<std::optional<std::string>> ChannelSecretStorage::read(std::string key) {
  auto r = co_await _call("read", KeyArgs(key));
  GVariant* v = r.value();
  // A null or non-string answer counts as "not stored", not as an error, so _read goes on to the
  // file.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) co_return std::string(g_variant_get_string(v, nullptr));
  co_return std::nullopt;
}

Task<void> ChannelSecretStorage::write(std::string key, std::string value) {
  co_await _call("write", KeyArgs(key, &value));
}

Task<void> ChannelSecretStorage::remove(std::string key) { co_await _call("delete", KeyArgs(key)); }

std::optional<std::string> SecureCredentialStore::fallbackPath() {
  auto root = localDataRoot();
  if (!root) return std::nullopt;
  return *root + "/KorvelProxy/credentials.json";
}

Task<std::optional<std::string>> SecureCredentialStore::readConsumerToken() { return _read(kConsumerTokenKey); }

Task<std::optional<std::string>> SecureCredentialStore::readContributorToken() {
  return _read(kContributorTokenKey);
}

// The consumer token goes first; if that fails, the contributor token is left as it was. A blank
// contributor token means there is none, so an older one is removed instead of being overwritten
// with empty text: " k2 " stores "k2", "   " deletes the key.
Task<void> SecureCredentialStore::writeTokens(std::string consumerToken, std::string contributorToken) {
  co_await _write(kConsumerTokenKey, TrimBlanks(consumerToken));
  std::string contributor = TrimBlanks(contributorToken);
  if (!contributor.empty()) {
    co_await _write(kContributorTokenKey, contributor);
  } else {
    co_await _delete(kContributorTokenKey);
  }
}

Task<void> SecureCredentialStore::clearTokens() {
  co_await _delete(kConsumerTokenKey);
  co_await _delete(kContributorTokenKey);
}

Task<bool> SecureCredentialStore::readTermsAccepted() {
  auto v = co_await _read(kTermsAcceptedKey);
  // Not trimmed, unlike the consent version: " " counts as accepted, "" does not.
  co_return v && !v->empty();
}

Task<void> SecureCredentialStore::acceptTerms(std::string version) {
  co_await _write(kTermsAcceptedKey, version);
  co_await _write(kProvisionedConsentKey, version);
}

// The provisioned version wins unless it is missing or blank; then the accepted terms version
// stands in. With "  " and " v1\n" stored, the result is "v1"; with neither stored it is empty
// text, never an absent value.
Task<std::string> SecureCredentialStore::readProvisionedConsentVersion() {
  std::string provisioned = TrimBlanks((co_await _read(kProvisionedConsentKey)).value_or(""));
  if (!provisioned.empty()) co_return provisioned;
  co_return TrimBlanks((co_await _read(kTermsAcceptedKey)).value_or(""));
}

Task<std::optional<std::string>> SecureCredentialStore::_read(std::string key) {
  try {
    auto value = co_await secureStorage_->read(key);
    // A stored value wins even when it is empty. A working keyring that lacks the key falls
    // through to the file, just as a failing one does.
    if (value) co_return value;
  } catch (const SecretStorageError&) {
    // Keyring unusable: the file decides.
  }
  auto values = co_await _fileValues();
  auto it = values.find(key);
  if (it == values.end()) co_return std::nullopt;
  co_return it->second;
}

Task<void> SecureCredentialStore::_write(std::string key, std::string value) {
  try {
    co_await secureStorage_->write(key, value);
    // The file is left alone here. An older value in it stays hidden, because _read asks the
    // keyring first.
    co_return;
  } catch (const SecretStorageError&) {
  }
  // Done after the try block because co_await is not allowed inside a catch handler.
  auto values = co_await _fileValues();
  values[key] = value;
  co_await _saveFileValues(std::move(values));
}

Task<void> SecureCredentialStore::_delete(std::string key) {
  try {
    co_await secureStorage_->remove(key);
  } catch (const SecretStorageError&) {
  }
  // Runs after a successful keyring removal too; otherwise _read would miss the key in the keyring
  // and bring back the file's old value. The file is rewritten only if it held the key.
  auto values = co_await _fileValues();
  if (values.erase(key) > 0) co_await _saveFileValues(std::move(values));
}

Task<std::map<std::string, std::string>> SecureCredentialStore::_fileValues() {
  std::map<std::string, std::string> values;
  auto path = fallbackPath();
  if (!path) co_return values;
  auto text = co_await ReadFileIfExists(*path);
  if (!text) co_return values;
  // With exceptions off, broken text yields a discarded value, which is not an object either, so a
  // damaged file reads as an empty map.
  Json j = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) co_return values;
  // Values that are not strings are kept as their JSON text, so 5 becomes "5" and null becomes
  // "null"; the next save writes them back as strings.
  for (auto& [k, v] : j.items()) values[k] = v.is_string() ? v.get<std::string>() : v.dump();
  co_return values;
}

// Replaces the whole file, so the map must hold every entry that is to stay, not just the changed
// one.
Task<void> SecureCredentialStore::_saveFileValues(std::map<std::string, std::string> values) {
  auto path = fallbackPath();
  if (!path) throw AppError(ErrorKind::kFile, "No home folder to keep credentials in");
  MakeParentFolders(*path, 0700);
  g_autofree char* dir = g_path_get_dirname(path->c_str());
  chmod(dir, 0700);  // also tightens a directory that already existed

  // An earlier version wrote through this side file; one left by a crash
  // holds tokens and goes now.
  g_unlink((*path + ".partial").c_str());
  // The replace handler in the dump below substitutes invalid UTF-8, where the default handler
  // would throw and lose the write.
  Json j = Json::object();
  for (const auto& [k, v] : values) j[k] = v;
  // The new file is private from its creation on, so the tokens never sit in
  // a readable file; it is created exclusively under a fresh name and renamed
  // over the old one, so a planted link is never written through.
  co_await WriteFileDurably(*path, j.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
}

}  // namespace korvel::app
