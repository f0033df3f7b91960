// The device tokens and the accepted terms and consent versions. They live in
// the desktop keyring; when the keyring reports an error they fall back to a
// private JSON file under the per-user data directory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "embedder/messenger.h"
#include "src/support/app_error.h"
#include "src/support/task.h"

namespace korvel::app {

// XDG_DATA_HOME if set and not empty, else HOME + "/.local/share", else
// nothing; read from the environment at each call.
std::optional<std::string> localDataRoot();

// The keyring reported an error (missing, locked, unreachable): callers fall
// back to the file.
class SecretStorageError : public AppError {
 public:
  explicit SecretStorageError(std::string message) : AppError(ErrorKind::kGeneric, std::move(message)) {}
};

// A per-user key to text store in the desktop keyring.
class SecretStorage {
 public:
  virtual ~SecretStorage() = default;
  // The value, or nothing when the key is not stored.
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  virtual Task<void> write(std::string key, std::string value) = 0;
  virtual Task<void> remove(std::string key) = 0;
};

// The secret-storage plug-in of the host, reached over its method channel.
// An error answer, or no plug-in at all, is a SecretStorageError.
class ChannelSecretStorage : public SecretStorage {
 public:
  explicit ChannelSecretStorage(embedder::Messenger* messenger);

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

 private:
  Task<embedder::MethodResponse> _call(std::string method, GVariant* arguments);

  embedder::MethodChannel channel_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Task<std::optional<std::string>> readConsumerToken() = 0;
  virtual Task<std::optional<std::string>> readContributorToken() = 0;
  virtual Task<void> writeTokens(std::string consumerToken, std::string contributorToken) = 0;
  virtual Task<void> clearTokens() = 0;
  virtual Task<bool> readTermsAccepted() = 0;
  virtual Task<void> acceptTerms(std::string version) = 0;
  virtual Task<std::string> readProvisionedConsentVersion() = 0;
};

class SecureCredentialStore : public CredentialStore {
 public:
  static constexpr char kConsumerTokenKey[] = "consumer_device_token";
  static constexpr char kContributorTokenKey[] = "contributor_device_token";
  static constexpr char kTermsAcceptedKey[] = "terms_accepted_version";
  static constexpr char kProvisionedConsentKey[] = "provisioned_consent_version";

  explicit SecureCredentialStore(std::shared_ptr<SecretStorage> secureStorage)
      : secureStorage_(std::move(secureStorage)) {}

  Task<std::optional<std::string>> readConsumerToken() override;
  Task<std::optional<std::string>> readContributorToken() override;
  Task<void> writeTokens(std::string consumerToken, std::string contributorToken) override;
  Task<void> clearTokens() override;
  Task<bool> readTermsAccepted() override;
  Task<void> acceptTerms(std::string version) override;
  Task<std::string> readProvisionedConsentVersion() override;

  // Root + "/KorvelProxy/credentials.json", or nothing without a root.
  static std::optional<std::string> fallbackPath();

  Task<std::optional<std::string>> _read(std::string key);
  Task<void> _write(std::string key, std::string value);
  Task<void> _delete(std::string key);
  Task<std::map<std::string, std::string>> _fileValues();
  Task<void> _saveFileValues(std::map<std::string, std::string> values);

 private:
  std::shared_ptr<SecretStorage> secureStorage_;
};

}  // namespace korvel::app
