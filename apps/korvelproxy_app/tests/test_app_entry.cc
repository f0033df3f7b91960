// A stand-in app library for the engine's tests: it answers "echo" on its
// channel and reports its arguments and the host's plug-ins at start.
#include <memory>

#include "embedder/app_host.h"
#include "embedder/messenger.h"

using korvel::embedder::AppHost;
using korvel::embedder::MethodCall;
using korvel::embedder::MethodChannel;
using korvel::embedder::MethodResponder;
using korvel::embedder::Side;

extern "C" __attribute__((visibility("default"))) int korvel_app_main(AppHost* host) {
  auto channel = std::make_shared<MethodChannel>(host->GetMessenger(), "test/echo", Side::kApp);
  channel->SetMethodCallHandler([](const MethodCall& call, std::shared_ptr<MethodResponder> responder) {
    if (call.method == "echo") {
      responder->Success(call.arguments.get());
    } else {
      responder->NotImplemented();
    }
  });
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& a : host->EntryArguments()) g_variant_builder_add(&args, "s", a.c_str());
  channel->InvokeMethod("started", g_variant_new("(asb)", &args, host->HasPlugin("TestPlugin")));
  host->Retain(channel);
  bool fail = !host->EntryArguments().empty() && host->EntryArguments()[0] == "fail";
  return fail ? 3 : 0;
}
