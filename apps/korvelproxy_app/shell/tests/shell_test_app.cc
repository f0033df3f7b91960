// A stand-in app library that the real shell loads in its tests. It records
// what it sees on the window channel in a log file (which outlives the shell
// process), answers "exitRequested" after a delay or never, and offers the
// test a small D-Bus service to read the window's state and to call the
// shell over the channel.
//
// Environment: KORVEL_TEST_EVENT_LOG (file to append to),
// KORVEL_TEST_EXIT_REPLY_MS (delay before answering "exitRequested"; a
// negative value never answers).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's status macro collides with the messenger's Success().
#undef Success

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "embedder/app_host.h"
#include "embedder/messenger.h"

using korvel::embedder::AppHost;
using korvel::embedder::MethodCall;
using korvel::embedder::MethodChannel;
using korvel::embedder::MethodResponder;
using korvel::embedder::MethodResponse;
using korvel::embedder::Side;

namespace {

constexpr char kBusName[] = "io.korvelproxy.ShellTestApp";
constexpr char kObjectPath[] = "/io/korvelproxy/ShellTestApp";
// WindowState has a single out argument that is itself a struct, so its reply must be a tuple
// holding that tuple. Keep this signature, the format string in OnDBusCall and the reading side in
// step.
constexpr char kIntrospection[] = R"(
<node>
  <interface name='io.korvelproxy.ShellTestApp'>
    <method name='WindowState'>
      <arg direction='out' type='(bbsiitb)'/>
    </method>
    <method name='CallShell'>
      <arg direction='in' type='s' name='method'/>
      <arg direction='in' type='v' name='arguments'/>
      <arg direction='out' type='s' name='reply_kind'/>
    </method>
  </interface>
</node>)";

// Opens, appends and closes for each line, so a line has left the stdio buffer by the time the
// call returns, even if the process exits right after. Without the variable, or if the file can't
// be opened, the line is dropped silently.
void Log(const std::string& line) {
  const char* path = g_getenv("KORVEL_TEST_EVENT_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

// These strings go out as CallShell's reply_kind. "?" covers a value outside the three
// enumerators.
const char* KindName(MethodResponse::Kind kind) {
  switch (kind) {
    case MethodResponse::Kind::kSuccess:
      return "success";
    case MethodResponse::Kind::kError:
      return "error";
    case MethodResponse::Kind::kNotImplemented:
      return "notimplemented";
  }
  return "?";
}

class TestApp {
 public:
  explicit TestApp(AppHost* host) : host_(host), channel_(host->GetMessenger(), "io.korvelproxy/window", Side::kApp) {
    const char* delay = g_getenv("KORVEL_TEST_EXIT_REPLY_MS");
    // Unset or non-numeric text gives 0, which still answers from a main loop timeout rather than
    // inside OnCall.
    exit_reply_ms_ = delay ? atoi(delay) : 0;
    channel_.SetMethodCallHandler(
        [this](const MethodCall& call, std::shared_ptr<MethodResponder> responder) { OnCall(call, responder); });

    std::string args = "entry args=";
    // Joins with a bar between entries: arguments a and b log as "entry args=a|b", and an empty
    // list logs as "entry args=".
    for (size_t i = 0; i < host->EntryArguments().size(); ++i) args += (i ? "|" : "") + host->EntryArguments()[i];
    Log(args);
    Log(std::string("entry plugins secret=") + (host->HasPlugin("SecretStoragePlugin") ? "1" : "0") +
        " url=" + (host->HasPlugin("UrlLauncherPlugin") ? "1" : "0"));
    Log(std::string("entry window_visible=") + (Window() && gtk_widget_get_visible(Window()) ? "1" : "0"));

    if (GtkContainer* container = host->GetViewContainer()) {
      GtkWidget* label = gtk_label_new(nullptr);
      gtk_label_set_markup(GTK_LABEL(label),
                           "<span foreground='#ffffff' size='xx-large' weight='bold'>KorvelProxy test app</span>");
      gtk_widget_set_vexpand(label, TRUE);
      // Adding a widget to a container doesn't show it, so the label is shown by itself. The
      // window's own visibility is left alone.
      gtk_widget_show(label);
      gtk_container_add(container, label);
    }

    g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Gives null when there is no session bus. The D-Bus members then keep their zero values, and
    // the destructor skips them.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {&TestApp::OnDBusCall, nullptr, nullptr, {}};
    if (bus) {
      // The autoptr drops its reference at the end of the constructor, so the member takes one of
      // its own for the destructor to release.
      bus_ = static_cast<GDBusConnection*>(g_object_ref(bus));
      registration_ =
          g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
      // The name is requested after the object is registered, so a client that waits for the name
      // finds the object already there.
      owner_id_ = g_bus_own_name_on_connection(bus, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                               nullptr, nullptr);
    }
  }
  ~TestApp() {
    // The app goes with the window when it is destroyed while exiting.
    Log("app released");
    if (owner_id_) g_bus_unown_name(owner_id_);
    // The registration holds a raw pointer to this object, so it must end before the object goes
    // away.
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) g_object_unref(bus_);
  }

 private:
  GtkWidget* Window() const {
    GtkContainer* container = host_->GetViewContainer();
    if (!container) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(container));
    // gtk_widget_get_toplevel returns the topmost ancestor even when that isn't a window, hence
    // the type check.
    return GTK_IS_WINDOW(top) ? top : nullptr;
  }

  void OnCall(const MethodCall& call, const std::shared_ptr<MethodResponder>& responder) {
    Log("call " + call.method);
    if (call.method != "exitRequested") {
      responder->Success();
      return;
    }
    if (exit_reply_ms_ < 0) {
      // Held, never answered (dropping it would answer with an error).
      held_.push_back(responder);
      return;
    }
    // GLib passes only a raw pointer, so a heap copy of the shared_ptr keeps the responder alive
    // until the timer fires. Returning G_SOURCE_REMOVE ends the source, and its destroy function
    // then deletes the copy.
    auto* keep = new std::shared_ptr<MethodResponder>(responder);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, exit_reply_ms_,
        [](gpointer data) -> gboolean {
          Log("reply exitRequested");
          (*static_cast<std::shared_ptr<MethodResponder>*>(data))->Success();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<MethodResponder>*>(data); });
  }

  static void OnDBusCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestApp*>(data);
    if (g_strcmp0(method, "WindowState") == 0) {
      GtkWidget* w = self->Window();
      gboolean visible = w && gtk_widget_get_visible(w);
      gboolean iconified = FALSE;
      guint64 xid = 0;
      gint width = 0, height = 0;
      // A widget has no GdkWindow until it is realized. Before that, the reply carries iconified
      // false, size 0 by 0 and xid 0, while visibility, title and icon are still read from the
      // widget.
      if (w && gtk_widget_get_window(w)) {
        GdkWindow* gw = gtk_widget_get_window(w);
        iconified = (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        xid = gdk_x11_window_get_xid(gw);
        gtk_window_get_size(GTK_WINDOW(w), &width, &height);
      }
      const char* title = w ? gtk_window_get_title(GTK_WINDOW(w)) : nullptr;
      gboolean has_icon = w && gtk_window_get_icon(GTK_WINDOW(w)) != nullptr;
      // The outer parentheses are the argument list and the inner ones the struct. A null title
      // becomes "" because the "s" format doesn't accept null.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("((bbsiitb))", visible, iconified, title ? title : "", width, height, xid, has_icon));
      return;
    }
    // CallShell: the reply kind comes back once the shell answers.
    const char* name = nullptr;
    GVariant* args = nullptr;
    // "&s" borrows the name from parameters, while "v" hands over a new reference to the inner
    // value, released at the end of this function.
    g_variant_get(parameters, "(&sv)", &name, &args);
    // Pairs with the unref in the callback. Returning a value consumes the reference that came
    // with the call, not this one.
    g_object_ref(invocation);
    // The handler returns without waiting, and the D-Bus caller gets its reply when this callback
    // runs. The callback captures only the invocation, so it doesn't touch TestApp.
    self->channel_.InvokeMethod(name, args, [invocation](const MethodResponse& r) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", KindName(r.kind())));
      g_object_unref(invocation);
    });
    g_variant_unref(args);
  }

  AppHost* host_;
  MethodChannel channel_;
  int exit_reply_ms_ = 0;
  // Declared after channel_, so these responders are released before the channel is destroyed.
  std::vector<std::shared_ptr<MethodResponder>> held_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_id_ = 0;
};

}  // namespace

// C linkage keeps the symbol name unmangled for lookup by name, and default visibility exports it
// even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) int korvel_app_main(AppHost* host) {
  host->Retain(std::make_shared<TestApp>(host));
  return 0;
}
