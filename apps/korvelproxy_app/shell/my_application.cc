#include "shell/my_application.h"

#include <dlfcn.h>
#include <errno.h>
#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "embedder/bundle_dir.h"
#include "embedder/engine.h"
#include "embedder/glib_handles.h"
#include "embedder/messenger.h"
#include "embedder/plugins/secret_storage_plugin.h"
#include "embedder/plugins/url_launcher_plugin.h"
#include "embedder/view.h"
#include "shell/tray.h"
#include "src/remote/command_line.h"

using korvel::embedder::Engine;
using korvel::embedder::GRef;
using korvel::embedder::MethodCall;
using korvel::embedder::MethodChannel;
using korvel::embedder::MethodResponder;
using korvel::embedder::MethodResponse;
using korvel::embedder::ReplyHandler;
using korvel::remote::CommandKind;

namespace {

constexpr char kApplicationId[] = "io.korvelproxy.KorvelProxy";
constexpr char kTitle[] = "KorvelProxy VPN";
constexpr char kWindowChannel[] = "io.korvelproxy/window";
constexpr char kRemoteChannel[] = "io.korvelproxy/remote";
constexpr char kObjectPath[] = "/io/korvelproxy/KorvelProxy";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// --run asks the running app for the terminal settings here.
constexpr char kTerminalInterface[] = "io.korvelproxy.KorvelProxy.Terminal";
constexpr char kTerminalXml[] = R"(<node><interface name='io.korvelproxy.KorvelProxy.Terminal'>
  <method name='Environment'>
    <arg type='i' name='status' direction='out'/>
    <arg type='s' name='sentence' direction='out'/>
    <arg type='a(ss)' name='environment' direction='out'/>
  </method>
</interface></node>)";

constexpr int kWindowWidth = 420;
constexpr int kWindowHeight = 700;
// The app stops its tunnels before it answers; a hung app must not keep the
// process alive forever.
constexpr guint kExitTimeoutSeconds = 8;
// Asked once, on the main thread, during the first activation.
constexpr int kWatcherQueryTimeoutMs = 1000;
// At login the panel that hosts the tray may come up after the app: a
// background start waits this long for a watcher before it shows the window.
constexpr guint kTrayWaitMs = 30000;
// A command that finds no running app starts one and waits for its name.
constexpr gint64 kStartWaitUs = 30 * G_USEC_PER_SEC;
// --run's question to the running app; its answer needs no tunnel change.
constexpr int kTerminalCallTimeoutMs = 30000;

constexpr char kIndicatorLibrary[] = "libayatana-appindicator3.so.1";

constexpr char kNoticeDirectory[] = "KorvelProxy";
constexpr char kNoticeMarker[] = "still-running-notice-shown";
constexpr const char* kNoticeTitle = N_("KorvelProxy VPN is still running");
constexpr const char* kNoticeBody = N_("Use the tray icon to show the window or exit.");
constexpr const char* kNotRunning = N_("KorvelProxy is not running");

// A call for the app's remote channel made before the app's entry ran.
struct PendingRemoteCall {
  std::string method;
  korvel::embedder::VariantRef arguments;
  ReplyHandler reply;
};


}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  char** entry_arguments;
  GtkWindow* window;
  MethodChannel* window_channel;
  gpointer tray_indicator;
  gboolean start_in_background;
  gboolean exiting;
  gboolean notice_checked;
  KorvelTray* tray;
  MethodChannel* remote_channel;
  // The app's entry has run: its channels answer.
  gboolean app_ready;
  std::vector<PendingRemoteCall>* pending_remote;
  // --quit callers, answered once the exit handshake ends.
  GPtrArray* pending_quits;
  // Forwarded commands the app has not answered yet; the array holds them.
  GPtrArray* running_commands;
  guint watcher_watch;
  guint tray_wait_timer;
  gboolean first_frame_seen;
  guint terminal_registration;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

// data/ beside the running program; the current directory stands in when
// the program's path cannot be read.
static std::string data_dir() {
  const std::string dir = korvel::embedder::BundleDirectory();
  g_autofree gchar* path = g_build_filename(dir.empty() ? "." : dir.c_str(), "data", nullptr);
  return path;
}

// data/korvelproxy.png beside the running program.
static std::string icon_path() {
  g_autofree gchar* path = g_build_filename(data_dir().c_str(), "korvelproxy.png", nullptr);
  return path;
}

static void send_window_method(MyApplication* self, const char* method) {
  if (self->window_channel) self->window_channel->InvokeMethod(method, nullptr);
}

static void show_window(MyApplication* self) {
  if (!self->window) return;
  gtk_widget_show(GTK_WIDGET(self->window));
  gtk_window_deiconify(self->window);
  gtk_window_present(self->window);
}

// Each notification stands on its own, so none carries an id.
static void notify(MyApplication* self, const char* title, const char* body) {
  g_autoptr(GNotification) notification = g_notification_new(title);
  g_notification_set_body(notification, body);
  g_autoptr(GFile) file = g_file_new_for_path(icon_path().c_str());
  g_autoptr(GIcon) icon = g_file_icon_new(file);
  g_notification_set_icon(notification, icon);
  g_application_send_notification(G_APPLICATION(self), nullptr, notification);
}

static gboolean window_delete_cb(GtkWidget* widget, GdkEvent*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (self->exiting) return FALSE;

  if (self->tray_indicator) {
    gtk_widget_hide(widget);
  } else {
    // Hiding without a tray would leave no way back to the window.
    gtk_window_iconify(GTK_WINDOW(widget));
  }
  if (!self->tray_indicator || self->notice_checked) return TRUE;

  // At most one marker check per run; the marker makes the notice once per user.
  self->notice_checked = TRUE;
  g_autofree gchar* dir = g_build_filename(g_get_user_data_dir(), kNoticeDirectory, nullptr);
  g_autofree gchar* marker = g_build_filename(dir, kNoticeMarker, nullptr);
  if (g_file_test(marker, G_FILE_TEST_EXISTS)) return TRUE;
  // A marker that cannot be written only means the notice comes again next run.
  if (g_mkdir_with_parents(dir, 0700) == 0) g_file_set_contents(marker, "1", 1, nullptr);
  notify(self, _(kNoticeTitle), _(kNoticeBody));
  return TRUE;
}

// The window goes away only while exiting; the view's messenger goes with it,
// so the channel must not outlive it.
static void window_destroy_cb(GtkWidget*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  delete self->window_channel;
  self->window_channel = nullptr;
  delete self->remote_channel;
  self->remote_channel = nullptr;
  self->app_ready = FALSE;
  self->window = nullptr;
}

static void send_remote(MyApplication* self, const char* method, GVariant* arguments, ReplyHandler reply) {
  korvel::embedder::VariantRef args(arguments);
  if (self->app_ready && self->remote_channel) {
    self->remote_channel->InvokeMethod(method, args.get(), std::move(reply));
    return;
  }
  self->pending_remote->push_back(PendingRemoteCall{method, std::move(args), std::move(reply)});
}

static void flush_remote(MyApplication* self) {
  auto pending = std::move(*self->pending_remote);
  self->pending_remote->clear();
  for (auto& call : pending) {
    if (self->remote_channel) {
      self->remote_channel->InvokeMethod(call.method, call.arguments.get(), std::move(call.reply));
    } else if (call.reply) {
      call.reply(MethodResponse::Error("unavailable", "the app has gone away"));
    }
  }
}

static void first_frame_cb(MyApplication* self) {
  self->first_frame_seen = TRUE;
  // The app's entry has run: what waited for its channels goes now.
  self->app_ready = TRUE;
  flush_remote(self);
  // With a tray, a background start lives there; without one it would be
  // unreachable, so the window shows, once no watcher is awaited any more.
  if (self->start_in_background && (self->tray_indicator || self->tray_wait_timer)) return;
  if (self->window) gtk_widget_show(GTK_WIDGET(self->window));
}

static void method_call_cb(MyApplication* self, const MethodCall& call,
                           const std::shared_ptr<MethodResponder>& responder) {
  if (call.method == "connectionState") {
    // Without a tray, or with arguments it cannot use, nothing changes.
    if (self->tray) korvel_tray_set_connection_state(self->tray, call.arguments.get());
    responder->Success();
    return;
  }
  if (call.method != "showNotification") {
    responder->NotImplemented();
    return;
  }
  GVariant* args = call.arguments.get();
  if (args && g_variant_is_of_type(args, G_VARIANT_TYPE_VARDICT)) {
    const char* title = nullptr;
    const char* body = nullptr;
    if (g_variant_lookup(args, "title", "&s", &title)) {
      if (!g_variant_lookup(args, "body", "&s", &body)) body = "";
      notify(self, title, body);
    }
  }
  // The app does not act on failures here, so it always gets success.
  responder->Success();
}

static void menu_show_cb(GtkMenuItem*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  show_window(self);
  send_window_method(self, "windowShown");
}

static void menu_hide_cb(GtkMenuItem*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (self->window) gtk_widget_hide(GTK_WIDGET(self->window));
}

static void menu_toggle_connection_cb(GtkMenuItem*, gpointer data) {
  send_window_method(MY_APPLICATION(data), "toggleConnection");
}

static void menu_update_cb(GtkMenuItem*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  show_window(self);
  send_window_method(self, "windowShown");
  send_window_method(self, "checkForUpdates");
}

// Answers the --quit callers (their exit status is 0), then quits.
static void quit_now(MyApplication* self) {
  // A command cut short by the exit still gets an answer.
  while (self->running_commands->len > 0) {
    auto* command_line = static_cast<GApplicationCommandLine*>(g_ptr_array_steal_index(self->running_commands, 0));
    g_application_command_line_printerr(command_line, "%s\n", _("KorvelProxy was closed before the command finished."));
    g_application_command_line_set_exit_status(command_line, korvel::remote::kExitFailed);
    g_object_unref(command_line);
  }
  while (self->pending_quits->len > 0) {
    auto* command_line = static_cast<GApplicationCommandLine*>(g_ptr_array_steal_index(self->pending_quits, 0));
    g_application_command_line_set_exit_status(command_line, korvel::remote::kExitOk);
    g_object_unref(command_line);
  }
  g_application_quit(G_APPLICATION(self));
}

static gboolean exit_timeout_cb(gpointer data) {
  quit_now(MY_APPLICATION(data));
  return G_SOURCE_REMOVE;
}

static void exit_reply_cb(MyApplication* self, const MethodResponse&) {
  // Any answer, even an error, means the app is done with its clean-up.
  quit_now(self);
}

// The exit handshake: the tray's "Exit", the quit action and --quit.
static void begin_exit(MyApplication* self) {
  if (self->exiting) return;
  self->exiting = TRUE;
  if (!self->window_channel) {
    quit_now(self);
    return;
  }
  // Milliseconds: a seconds timer is coalesced and may fire up to a second
  // early, cutting the app's time to stop its programs.
  g_timeout_add(kExitTimeoutSeconds * 1000, exit_timeout_cb, self);
  auto keep = GRef<MyApplication>::Retain(self);
  self->window_channel->InvokeMethod("exitRequested", nullptr,
                                     [keep](const MethodResponse& response) { exit_reply_cb(keep.get(), response); });
}

static void menu_exit_cb(GtkMenuItem*, gpointer data) { begin_exit(MY_APPLICATION(data)); }

// Secret storage first: the credential store reads it at start-up.
static void register_plugins(Engine* engine) {
  korvel::embedder::RegisterSecretStoragePlugin(
      engine->GetRegistrarForPlugin(korvel::embedder::kSecretStoragePluginName));
  korvel::embedder::RegisterUrlLauncherPlugin(
      engine->GetRegistrarForPlugin(korvel::embedder::kUrlLauncherPluginName));
}

// A tray only makes sense when a status-notifier host will show it; without
// a watcher the indicator library would fall back to a legacy icon nobody sees.
static bool tray_watcher_present() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kWatcherQueryTimeoutMs, nullptr, &error);
  if (!reply) return false;
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  return has_owner;
}

static void setup_tray(MyApplication* self) {
  if (!tray_watcher_present()) return;
  // Stays loaded once opened: the indicator's code runs for the whole process.
  void* library = dlopen(kIndicatorLibrary, RTLD_LAZY);
  if (!library) return;
  TrayIndicatorFunctions functions{
      reinterpret_cast<decltype(functions.indicator_new)>(dlsym(library, "app_indicator_new")),
      reinterpret_cast<decltype(functions.set_status)>(dlsym(library, "app_indicator_set_status")),
      reinterpret_cast<decltype(functions.set_menu)>(dlsym(library, "app_indicator_set_menu")),
      reinterpret_cast<decltype(functions.set_title)>(dlsym(library, "app_indicator_set_title")),
      reinterpret_cast<decltype(functions.set_icon_full)>(dlsym(library, "app_indicator_set_icon_full")),
  };
  if (!functions.indicator_new || !functions.set_status || !functions.set_menu) return;

  TrayMenuHandlers handlers{G_CALLBACK(menu_show_cb), G_CALLBACK(menu_hide_cb), G_CALLBACK(menu_toggle_connection_cb),
                            G_CALLBACK(menu_update_cb), G_CALLBACK(menu_exit_cb), self};
  self->tray = korvel_tray_new(functions, data_dir(), handlers);
  if (self->tray) self->tray_indicator = self->tray->indicator;
}

static gboolean tray_wait_timeout_cb(gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  self->tray_wait_timer = 0;
  // No watcher came: the window is the only way in. Before the first frame,
  // first_frame_cb shows it.
  if (!self->tray_indicator && self->first_frame_seen && self->window) gtk_widget_show(GTK_WIDGET(self->window));
  return G_SOURCE_REMOVE;
}

// A watcher that appears later (the panel came up after the app) gets the
// tray icon at once; a background start that waited for it stays hidden.
static void watcher_appeared_cb(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (!self->tray && self->window && !self->exiting) setup_tray(self);
  if (!self->tray) return;
  g_clear_handle_id(&self->watcher_watch, g_bus_unwatch_name);
  g_clear_handle_id(&self->tray_wait_timer, g_source_remove);
}

static guint tray_wait_ms() {
  // Tests shorten the wait; the product waits the full time.
  const char* text = g_getenv("KORVEL_TRAY_WAIT_MS");
  if (text && *text) return static_cast<guint>(g_ascii_strtoull(text, nullptr, 10));
  return kTrayWaitMs;
}

// The tray now, or as soon as a watcher appears.
static void setup_tray_or_wait(MyApplication* self) {
  setup_tray(self);
  if (self->tray) return;
  self->watcher_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         watcher_appeared_cb, nullptr, self, nullptr);
  if (self->start_in_background) self->tray_wait_timer = g_timeout_add(tray_wait_ms(), tray_wait_timeout_cb, self);
}

static void set_black_background(GtkWidget* widget) {
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The window with the app's view, hidden until its first frame.
static void create_window(MyApplication* self) {
  GApplication* application = G_APPLICATION(self);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  gtk_window_set_title(window, kTitle);
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  // A missing icon file is not worth a message; the window works without it.
  gtk_window_set_icon_from_file(window, icon_path().c_str(), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(window_delete_cb), self);
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroy_cb), self);
  self->window = window;

  KorvelView* view = korvel_view_new(self->entry_arguments);
  set_black_background(GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  setup_tray_or_wait(self);

  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(GTK_WIDGET(view));
  Engine* engine = korvel_view_get_engine(view);
  // The app's entry runs on a later loop turn, after the plug-ins and the
  // channel below are in place.
  register_plugins(engine);
  self->window_channel = new MethodChannel(engine->GetMessenger(), kWindowChannel, korvel::embedder::Side::kHost);
  self->window_channel->SetMethodCallHandler(
      [self](const MethodCall& call, std::shared_ptr<MethodResponder> responder) {
        method_call_cb(self, call, responder);
      });
  self->remote_channel = new MethodChannel(engine->GetMessenger(), kRemoteChannel, korvel::embedder::Side::kHost);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  if (self->window) {
    show_window(self);
    send_window_method(self, "windowShown");
    return;
  }
  // The window went away during "Exit"; the process is about to end.
  if (self->exiting) return;
  create_window(self);
}

// What the actions and the command line need: the app running, its window
// hidden as in a background start when nothing showed it yet.
static bool ensure_app(MyApplication* self) {
  if (self->exiting) return false;
  if (!self->window) {
    self->start_in_background = TRUE;
    create_window(self);
  }
  return self->window != nullptr;
}

// --- Desktop actions (exported on D-Bus; gapplication and launchers) ---

static void run_app_action(MyApplication* self, const char* name, const char* location) {
  if (!ensure_app(self)) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name));
  g_variant_builder_add(&builder, "{sv}", "location", g_variant_new_string(location ? location : ""));
  // The application stays while the operation runs, even if D-Bus
  // activation started it for this action alone.
  g_application_hold(G_APPLICATION(self));
  auto keep = GRef<MyApplication>::Retain(self);
  send_remote(self, "action", g_variant_builder_end(&builder),
              [keep](const MethodResponse&) { g_application_release(G_APPLICATION(keep.get())); });
}

static void action_connect_cb(GSimpleAction*, GVariant*, gpointer data) {
  run_app_action(MY_APPLICATION(data), "connect", nullptr);
}

static void action_connect_to_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  run_app_action(MY_APPLICATION(data), "connect-to", g_variant_get_string(parameter, nullptr));
}

static void action_disconnect_cb(GSimpleAction*, GVariant*, gpointer data) {
  run_app_action(MY_APPLICATION(data), "disconnect", nullptr);
}

static void action_toggle_connection_cb(GSimpleAction*, GVariant*, gpointer data) {
  run_app_action(MY_APPLICATION(data), "toggle-connection", nullptr);
}

static void action_show_window_cb(GSimpleAction*, GVariant*, gpointer data) {
  g_application_activate(G_APPLICATION(data));
}

static void action_check_for_updates_cb(GSimpleAction*, GVariant*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (!ensure_app(self)) return;
  menu_update_cb(nullptr, self);
}

static void action_quit_cb(GSimpleAction*, GVariant*, gpointer data) { begin_exit(MY_APPLICATION(data)); }

// "Connect" and "Disconnect" are the desktop entry's actions: a launcher of
// a D-Bus activatable entry asks for them by those names.
static const GActionEntry kActions[] = {
    {"connect", action_connect_cb, nullptr, nullptr, nullptr, {}},
    {"connect-to", action_connect_to_cb, "s", nullptr, nullptr, {}},
    {"disconnect", action_disconnect_cb, nullptr, nullptr, nullptr, {}},
    {"toggle-connection", action_toggle_connection_cb, nullptr, nullptr, nullptr, {}},
    {"show-window", action_show_window_cb, nullptr, nullptr, nullptr, {}},
    {"check-for-updates", action_check_for_updates_cb, nullptr, nullptr, nullptr, {}},
    {"quit", action_quit_cb, nullptr, nullptr, nullptr, {}},
    {"Connect", action_connect_cb, nullptr, nullptr, nullptr, {}},
    {"Disconnect", action_disconnect_cb, nullptr, nullptr, nullptr, {}},
};

// --- The command line, forwarded from another process ---

static void answer_command_line(GApplicationCommandLine* command_line, const MethodResponse& response) {
  int status = korvel::remote::kExitFailed;
  GVariant* reply = response.value();
  if (response.kind() == MethodResponse::Kind::kSuccess && reply &&
      g_variant_is_of_type(reply, G_VARIANT_TYPE_VARDICT)) {
    const char* out = nullptr;
    const char* err = nullptr;
    if (g_variant_lookup(reply, "stdout", "&s", &out) && *out) g_application_command_line_print(command_line, "%s", out);
    if (g_variant_lookup(reply, "stderr", "&s", &err) && *err) {
      g_application_command_line_printerr(command_line, "%s", err);
    }
    g_variant_lookup(reply, "status", "i", &status);
  } else {
    g_application_command_line_printerr(command_line, "%s\n", _("KorvelProxy did not answer."));
  }
  g_application_command_line_set_exit_status(command_line, status);
}

static int my_application_command_line(GApplication* application, GApplicationCommandLine* command_line) {
  MyApplication* self = MY_APPLICATION(application);
  gint argc = 0;
  g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments;
  for (gint i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  korvel::remote::ParsedCommand parsed = korvel::remote::ParseCommandLine(arguments);
  if (!parsed.command) {
    g_application_command_line_printerr(command_line, "%s\n%s", parsed.error.c_str(),
                                        korvel::remote::UsageText().c_str());
    return korvel::remote::kExitUsage;
  }
  if (parsed.command->kind == CommandKind::kQuit) {
    // The caller's answer waits for the end of the exit handshake.
    g_ptr_array_add(self->pending_quits, g_object_ref(command_line));
    begin_exit(self);
    return korvel::remote::kExitOk;
  }
  if (!ensure_app(self)) {
    g_application_command_line_printerr(command_line, "%s\n", _("KorvelProxy is closing."));
    return korvel::remote::kExitFailed;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  std::vector<const char*> list;
  for (const auto& a : arguments) list.push_back(a.c_str());
  g_variant_builder_add(&builder, "{sv}", "arguments", g_variant_new_strv(list.data(), static_cast<gssize>(list.size())));
  // The caller waits until the last reference goes: after the answer.
  g_ptr_array_add(self->running_commands, g_object_ref(command_line));
  auto app = GRef<MyApplication>::Retain(self);
  send_remote(self, "command", g_variant_builder_end(&builder), [app, command_line](const MethodResponse& response) {
    GPtrArray* running = app.get()->running_commands;
    guint index = 0;
    // Gone when the exit already answered it.
    if (!running || !g_ptr_array_find(running, command_line, &index)) return;
    answer_command_line(command_line, response);
    g_ptr_array_remove_index(running, index);
  });
  return korvel::remote::kExitOk;
}

// --- --run's question to the running app, over D-Bus ---

static void terminal_method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (g_strcmp0(method, "Environment") != 0 || !ensure_app(self)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "KorvelProxy is closing.");
    return;
  }
  auto keep = GRef<GDBusMethodInvocation>::Retain(invocation);
  send_remote(self, "terminalEnvironment", nullptr, [keep](const MethodResponse& response) {
    int status = korvel::remote::kExitFailed;
    const char* sentence = "";
    g_autoptr(GVariant) environment = nullptr;
    GVariant* reply = response.value();
    if (response.kind() == MethodResponse::Kind::kSuccess && reply &&
        g_variant_is_of_type(reply, G_VARIANT_TYPE_VARDICT)) {
      g_variant_lookup(reply, "status", "i", &status);
      g_variant_lookup(reply, "stderr", "&s", &sentence);
      environment = g_variant_lookup_value(reply, "environment", G_VARIANT_TYPE("a(ss)"));
    } else {
      sentence = _("KorvelProxy did not answer.");
    }
    if (!environment) environment = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(ss)"), nullptr, 0));
    g_dbus_method_invocation_return_value(keep.get(), g_variant_new("(is@a(ss))", status, sentence, environment));
  });
}

static gboolean my_application_dbus_register(GApplication* application, GDBusConnection* connection,
                                             const gchar* object_path, GError** error) {
  MyApplication* self = MY_APPLICATION(application);
  if (!G_APPLICATION_CLASS(my_application_parent_class)->dbus_register(application, connection, object_path, error)) {
    return FALSE;
  }
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kTerminalXml, nullptr);
  static const GDBusInterfaceVTable vtable = {terminal_method_cb, nullptr, nullptr, {}};
  self->terminal_registration =
      g_dbus_connection_register_object(connection, object_path, info->interfaces[0], &vtable, self, nullptr, error);
  return self->terminal_registration != 0;
}

static void my_application_dbus_unregister(GApplication* application, GDBusConnection* connection,
                                           const gchar* object_path) {
  MyApplication* self = MY_APPLICATION(application);
  if (self->terminal_registration) {
    g_dbus_connection_unregister_object(connection, self->terminal_registration);
    self->terminal_registration = 0;
  }
  G_APPLICATION_CLASS(my_application_parent_class)->dbus_unregister(application, connection, object_path);
}

// --- In the process that was started (every start) ---

static GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

static bool app_running() {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kWatcherQueryTimeoutMs,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  return owned;
}

static void detach_child(gpointer) { setsid(); }

// Starts the app as a background start would, detached from this terminal,
// and waits until it owns its name.
static bool start_background_app() {
  g_autofree gchar* program = g_file_read_link("/proc/self/exe", nullptr);
  if (!program) return false;
  const gchar* argv[] = {program, "--background", nullptr};
  // Its output must not hold a caller's pipe open ($(korvelproxy --connect)).
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, flags, detach_child, nullptr, nullptr, &error)) {
    g_printerr("%s\n", error->message);
    return false;
  }
  const gint64 deadline = g_get_monotonic_time() + kStartWaitUs;
  while (g_get_monotonic_time() < deadline) {
    if (app_running()) return true;
    g_usleep(100 * 1000);
  }
  return false;
}

static bool proxy_variable(const char* name) {
  static const char* const kNames[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
  for (const char* known : kNames) {
    if (strcmp(name, known) == 0) return true;
  }
  return false;
}

// --run: the running app's terminal settings, then this process becomes the
// command (its terminal, its exit status). Never runs it without the tunnel.
static int run_through_tunnel(const std::vector<std::string>& command) {
  GDBusConnection* bus = session_bus();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = nullptr;
  if (bus) {
    reply = g_dbus_connection_call_sync(bus, kApplicationId, kObjectPath, kTerminalInterface, "Environment", nullptr,
                                        G_VARIANT_TYPE("(isa(ss))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                        kTerminalCallTimeoutMs, nullptr, &error);
  }
  if (!reply) {
    g_printerr("%s\n", _("KorvelProxy is not connected. Connect first with korvelproxy --connect."));
    return korvel::remote::kExitFailed;
  }
  gint32 status = korvel::remote::kExitFailed;
  const char* sentence = nullptr;
  g_autoptr(GVariantIter) settings = nullptr;
  g_variant_get(reply, "(i&sa(ss))", &status, &sentence, &settings);
  if (status != korvel::remote::kExitOk) {
    g_printerr("%s", sentence);
    return status;
  }
  const char* name = nullptr;
  const char* value = nullptr;
  bool any = false;
  while (g_variant_iter_next(settings, "(&s&s)", &name, &value)) {
    // Proxy variables only: whoever answers on the bus must not choose
    // LD_PRELOAD or PATH for the command.
    if (!proxy_variable(name)) continue;
    g_setenv(name, value, TRUE);
    any = true;
  }
  if (!any) {
    g_printerr("%s\n", _("KorvelProxy did not answer."));
    return korvel::remote::kExitFailed;
  }
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  const int failure = errno;
  // Translators: %s is the command, then the system's reason.
  g_printerr(_("Could not run “%s”: %s\n"), argv[0], g_strerror(failure));
  // As a shell answers a command it cannot find or run.
  return failure == ENOENT ? 127 : 126;
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  gchar** argv = *arguments;
  std::vector<std::string> given;
  for (gchar** a = argv && argv[0] ? argv + 1 : argv; a && *a; ++a) given.emplace_back(*a);
  korvel::remote::ParsedCommand parsed = korvel::remote::ParseCommandLine(given);
  if (!parsed.command) {
    g_printerr("%s\n%s", parsed.error.c_str(), korvel::remote::UsageText().c_str());
    *exit_status = korvel::remote::kExitUsage;
    return TRUE;
  }
  const korvel::remote::Command& command = *parsed.command;
  switch (command.kind) {
    case CommandKind::kHelp:
      g_print("%s", korvel::remote::UsageText().c_str());
      *exit_status = korvel::remote::kExitOk;
      return TRUE;
    case CommandKind::kNone:
      break;
    case CommandKind::kRun:
      *exit_status = run_through_tunnel(command.run);
      return TRUE;
    default:
      if (app_running()) break;
      // Asking must not start it; a change that needs no app is already true.
      if (command.kind == CommandKind::kStatus) {
        g_printerr("%s\n", _(kNotRunning));
        *exit_status = korvel::remote::kExitNotRunning;
        return TRUE;
      }
      if (command.kind == CommandKind::kDisconnect || command.kind == CommandKind::kQuit) {
        *exit_status = korvel::remote::kExitOk;
        return TRUE;
      }
      if (command.kind == CommandKind::kPrintEnv) {
        g_printerr("%s\n", _("KorvelProxy is not connected. Connect first with korvelproxy --connect."));
        *exit_status = korvel::remote::kExitFailed;
        return TRUE;
      }
      if (!start_background_app()) {
        g_printerr("%s\n", _("KorvelProxy could not be started."));
        *exit_status = korvel::remote::kExitFailed;
        return TRUE;
      }
      break;
  }

  if (command.kind == CommandKind::kNone) {
    g_strfreev(self->entry_arguments);
    self->entry_arguments = g_strdupv(argv && argv[0] ? argv + 1 : argv);
    self->start_in_background = command.background || command.service;
    if (command.service) {
      // Started by D-Bus activation: the caller's Activate or action follows.
      g_application_set_flags(application,
                              static_cast<GApplicationFlags>(g_application_get_flags(application) |
                                                             G_APPLICATION_IS_SERVICE));
    }
  }

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  if (command.kind != CommandKind::kNone) {
    if (!g_application_get_is_remote(application)) {
      // The app ended between the check and now; this process is no app.
      g_printerr("%s\n", _(kNotRunning));
      *exit_status = korvel::remote::kExitNotRunning;
      return TRUE;
    }
    // GApplication forwards it to the running app and waits for its answer.
    return FALSE;
  }
  if (command.service) {
    // The app comes up hidden; the activation that started it decides.
    create_window(self);
  } else if (!g_application_get_is_remote(application) || !self->start_in_background) {
    // A second instance forwards activation to the first, except for a
    // background start, which must not pull the running window forward.
    g_application_activate(application);
  }
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
  g_action_map_add_action_entries(G_ACTION_MAP(application), kActions, G_N_ELEMENTS(kActions), application);
  // Closing the window never ends the program; only "Exit" does.
  g_application_hold(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entry_arguments, g_strfreev);
  delete self->window_channel;
  self->window_channel = nullptr;
  delete self->remote_channel;
  self->remote_channel = nullptr;
  delete self->pending_remote;
  self->pending_remote = nullptr;
  g_clear_pointer(&self->pending_quits, g_ptr_array_unref);
  g_clear_pointer(&self->running_commands, g_ptr_array_unref);
  g_clear_handle_id(&self->watcher_watch, g_bus_unwatch_name);
  g_clear_handle_id(&self->tray_wait_timer, g_source_remove);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_APPLICATION_CLASS(klass)->command_line = my_application_command_line;
  G_APPLICATION_CLASS(klass)->dbus_register = my_application_dbus_register;
  G_APPLICATION_CLASS(klass)->dbus_unregister = my_application_dbus_unregister;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* self) {
  self->entry_arguments = nullptr;
  self->window = nullptr;
  self->window_channel = nullptr;
  self->tray_indicator = nullptr;
  self->start_in_background = FALSE;
  self->exiting = FALSE;
  self->notice_checked = FALSE;
  self->tray = nullptr;
  self->remote_channel = nullptr;
  self->app_ready = FALSE;
  self->pending_remote = new std::vector<PendingRemoteCall>();
  self->pending_quits = g_ptr_array_new_with_free_func(g_object_unref);
  self->running_commands = g_ptr_array_new_with_free_func(g_object_unref);
  self->watcher_watch = 0;
  self->tray_wait_timer = 0;
  self->first_frame_seen = FALSE;
  self->terminal_registration = 0;
}

MyApplication* my_application_new() {
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags",
                                     G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
}
