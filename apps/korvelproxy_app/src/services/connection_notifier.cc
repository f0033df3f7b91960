/*
 * Builds a map with a translated title and body, sends it over the window channel and waits for
 * the answer. Success ends the task normally; the two other answer kinds become an AppError.
 */
#include "src/services/connection_notifier.h"

#include "src/support/channel_call.h"

namespace korvel::app {

WindowsConnectionNotifier::WindowsConnectionNotifier(embedder::Messenger* messenger)
    : channel(messenger, kChannel, embedder::Side::kApp) {}

Task<void> WindowsConnectionNotifier::connected(std::string locationLabel) {
  std::string title = FormatText(_("Connected to %s"), locationLabel.c_str());
  GVariantBuilder builder;
  // The builder takes over the floating strings, so nothing is freed here.
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "title", g_variant_new_string(title.c_str()));
  g_variant_builder_add(&builder, "{sv}", "body", g_variant_new_string(_(kBody)));
  MethodResponse response = co_await InvokeOnChannel(&channel, kMethod, g_variant_builder_end(&builder));
  switch (response.kind()) {
    case MethodResponse::Kind::kSuccess:
      co_return;
    case MethodResponse::Kind::kError:
      throw AppError(ErrorKind::kGeneric, response.error_code() + ": " + response.error_message());
    // This is also the answer when nobody handles the channel; kUnsupported keeps it apart from an
    // error the shell reported.
    case MethodResponse::Kind::kNotImplemented:
      throw AppError(ErrorKind::kUnsupported,
                     std::string("No implementation found for method ") + kMethod + " on channel " + kChannel);
  }
}

}  // namespace korvel::app
