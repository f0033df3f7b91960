/*
 * Answers "launch" calls by checking the address and handing it to the desktop's default handler.
 * HandleCall replies at once to a call it refuses. Otherwise the reply waits for OnLaunched, and
 * the responder travels there in a heap-allocated PendingLaunch.
 */
#include "embedder/plugins/url_launcher_plugin.h"

#include <gio/gio.h>

#include "embedder/gdk_gl.h"

#include <memory>
#include <string>

namespace korvel::embedder {
namespace {

// Other schemes (file, or whatever a desktop registers) could start local
// programs with attacker-chosen arguments; the app only links to web pages.
bool IsAllowedUrl(const std::string& url) {
  g_autofree gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  g_autofree gchar* lower = g_ascii_strdown(scheme, -1);
  std::string name = lower;
  if (name == "mailto") return true;
  if (name != "http" && name != "https") return false;
  // A web address needs a host.
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  // Refuses both a missing host, as in "https:page", and an empty one.
  return uri && g_uri_get_host(uri) && *g_uri_get_host(uri);
}

struct PendingLaunch {
  std::shared_ptr<MethodResponder> responder;
};

void OnLaunched(GObject*, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so the PendingLaunch is freed on the failure path as well as on
  // success.
  std::unique_ptr<PendingLaunch> p(static_cast<PendingLaunch*>(data));
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    p->responder->Error(kUrlLauncherFailed, error ? error->message : "no handler for the address");
    return;
  }
  p->responder->Success(g_variant_new_boolean(TRUE));
}

void HandleCall(const MethodCall& call, std::shared_ptr<MethodResponder> responder) {
  if (call.method != "launch") {
    responder->NotImplemented();
    return;
  }
  GVariant* args = call.arguments.get();
  const char* url = nullptr;
  // "&s" borrows the text from args, so url is usable only while the call's arguments live.
  if (!args || !g_variant_is_of_type(args, G_VARIANT_TYPE_VARDICT) || !g_variant_lookup(args, "url", "&s", &url)) {
    responder->Error("bad_arguments", "a \"url\" string is required");
    return;
  }
  if (!IsAllowedUrl(url)) {
    responder->Error(kUrlLauncherUnsupported, std::string("not a web address: ") + url);
    return;
  }
  g_autoptr(GAppLaunchContext) context = NewLaunchContextWithoutOwnGdkGl();
  // Ownership of the PendingLaunch passes to OnLaunched.
  g_app_info_launch_default_for_uri_async(url, context, nullptr, &OnLaunched,
                                          new PendingLaunch{std::move(responder)});
}

}  // namespace

void RegisterUrlLauncherPlugin(PluginRegistrar* registrar) {
  auto channel = std::make_shared<MethodChannel>(registrar->messenger(), kUrlLauncherChannel, Side::kHost);
  channel->SetMethodCallHandler(&HandleCall);
  registrar->Retain(channel);
}

}  // namespace korvel::embedder
