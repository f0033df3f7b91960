/*
 * Answers read, write and delete calls with libsecret's asynchronous password functions, so the
 * main loop keeps turning while the keyring works. HandleCall checks the arguments and moves the
 * responder into a heap-allocated Pending, whose address travels as the callback data. The
 * matching finish callback takes that object back, answers and frees it. A timer in each Pending
 * cancels a call that takes too long.
 */
#include "embedder/plugins/secret_storage_plugin.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace korvel::embedder {
namespace {

// A keyring that waits on an unlock prompt nobody can answer must not hold
// the app's start-up forever.
constexpr guint kKeyringTimeLimitSeconds = 25;

// Store, lookup and clear must use the same schema, as items are matched by its name and the
// attributes. The single attribute "key" tells items apart, and the null name ends the list.
const SecretSchema* CredentialSchema() {
  static const SecretSchema schema = {
      "io.korvelproxy.KorvelProxy.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// One keyring call in flight: its responder and a cancellable that a timer
// fires at the limit.
struct Pending {
  explicit Pending(std::shared_ptr<MethodResponder> r)
      : responder(std::move(r)), cancellable(g_cancellable_new()) {
    // The timer holds this object's address, so a Pending must not move while it runs.
    timer = g_timeout_add_seconds(kKeyringTimeLimitSeconds, &Pending::OnTimer, this);
  }
  ~Pending() {
    // A timer that has fired has set its id to 0; one still running must go now, or it would fire
    // on a freed object.
    if (timer) g_source_remove(timer);
    g_object_unref(cancellable);
  }
  static gboolean OnTimer(gpointer data) {
    auto* self = static_cast<Pending*>(data);
    self->timer = 0;
    // Nothing is freed here: the cancelled operation still ends in its finish callback, which
    // answers with the error and deletes this object.
    g_cancellable_cancel(self->cancellable);
    return G_SOURCE_REMOVE;
  }
  void Fail(GError* error) {
    responder->Error(kSecretStorageUnavailable, error && error->message ? error->message : "keyring error");
  }

  std::shared_ptr<MethodResponder> responder;
  GCancellable* cancellable;
  guint timer = 0;
};

// Copies a string entry out of an a{sv} argument. Gives false and leaves out untouched when the
// argument is null or of another type, or when the entry is absent or not a string.
bool LookupString(GVariant* args, const char* name, std::string* out) {
  if (!args || !g_variant_is_of_type(args, G_VARIANT_TYPE_VARDICT)) return false;
  const char* value = nullptr;
  if (!g_variant_lookup(args, name, "&s", &value)) return false;
  *out = value;
  return true;
}

void OnLookup(GObject*, GAsyncResult* result, gpointer data) {
  // Taking ownership first frees the Pending, and with it the timer, on each return path.
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  if (error) {
    p->Fail(error);
    g_error_free(error);
    return;
  }
  // Null without an error means nothing is stored under the key; the app then gets success without
  // a value, distinct from a keyring failure.
  if (secret) {
    p->responder->Success(g_variant_new_string(secret));
    secret_password_free(secret);
  } else {
    p->responder->Success();
  }
}

void OnStore(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  if (!secret_password_store_finish(result, &error)) {
    p->Fail(error);
    g_clear_error(&error);
    return;
  }
  p->responder->Success();
}

void OnClear(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  secret_password_clear_finish(result, &error);  // FALSE without error: nothing stored
  if (error) {
    p->Fail(error);
    g_error_free(error);
    return;
  }
  // Deleting a key that was never stored also ends here, so a repeated delete succeeds.
  p->responder->Success();
}

void HandleCall(const MethodCall& call, std::shared_ptr<MethodResponder> responder) {
  std::string key;
  GVariant* args = call.arguments.get();
  // Tested before the arguments, so an unknown method answers "not implemented" even when it
  // carries no key.
  if (call.method != "read" && call.method != "write" && call.method != "delete") {
    responder->NotImplemented();
    return;
  }
  if (!LookupString(args, "key", &key)) {
    responder->Error("bad_arguments", "a \"key\" string is required");
    return;
  }
  if (call.method == "read") {
    auto* p = new Pending(std::move(responder));
    secret_password_lookup(CredentialSchema(), p->cancellable, &OnLookup, p, "key", key.c_str(), nullptr);
  } else if (call.method == "write") {
    std::string value;
    if (!LookupString(args, "value", &value)) {
      responder->Error("bad_arguments", "a \"value\" string is required");
      return;
    }
    // The label is only a readable name for the item; lookups go by the "key" attribute.
    std::string label = "KorvelProxy " + key;
    auto* p = new Pending(std::move(responder));
    secret_password_store(CredentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                          p->cancellable, &OnStore, p, "key", key.c_str(), nullptr);
  } else {
    auto* p = new Pending(std::move(responder));
    secret_password_clear(CredentialSchema(), p->cancellable, &OnClear, p, "key", key.c_str(), nullptr);
  }
}

}  // namespace

void RegisterSecretStoragePlugin(PluginRegistrar* registrar) {
  auto channel = std::make_shared<MethodChannel>(registrar->messenger(), kSecretStorageChannel, Side::kHost);
  channel->SetMethodCallHandler(&HandleCall);
  // The channel's destructor removes its handler, so without this the handler would be gone as
  // soon as the function returns.
  registrar->Retain(channel);
}

}  // namespace korvel::embedder
