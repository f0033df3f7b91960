#include "shell/my_application.h"

#include <dlfcn.h>
#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "embedder/bundle_dir.h"
#include "embedder/engine.h"
#include "embedder/glib_handles.h"
#include "embedder/messenger.h"
#include "embedder/plugins/secret_storage_plugin.h"
#include "embedder/plugins/url_launcher_plugin.h"
#include "embedder/view.h"
#include "shell/tray.h"

using korvel::embedder::Engine;
using korvel::embedder::GRef;
using korvel::embedder::MethodCall;
using korvel::embedder::MethodChannel;
using korvel::embedder::MethodResponder;
using korvel::embedder::MethodResponse;

namespace {

constexpr char kApplicationId[] = "io.korvelproxy.KorvelProxy";
constexpr char kTitle[] = "KorvelProxy VPN";
constexpr char kWindowChannel[] = "io.korvelproxy/window";
constexpr char kBackgroundArgument[] = "--background";

constexpr int kWindowWidth = 420;
constexpr int kWindowHeight = 700;
// The app stops its tunnels before it answers; a hung app must not keep the
// process alive forever.
constexpr guint kExitTimeoutSeconds = 8;
// Asked once, on the main thread, during the first activation.
constexpr int kWatcherQueryTimeoutMs = 1000;

constexpr char kIndicatorLibrary[] = "libayatana-appindicator3.so.1";

constexpr char kNoticeDirectory[] = "KorvelProxy";
constexpr char kNoticeMarker[] = "still-running-notice-shown";
constexpr const char* kNoticeTitle = N_("KorvelProxy VPN is still running");
constexpr const char* kNoticeBody = N_("Use the tray icon to show the window or exit.");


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
  self->window = nullptr;
}

static void first_frame_cb(MyApplication* self) {
  // With a tray, a background start lives there; without one it would be
  // unreachable, so the window shows regardless.
  if (self->start_in_background && self->tray_indicator) return;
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

static gboolean exit_timeout_cb(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_REMOVE;
}

static void exit_reply_cb(MyApplication* self, const MethodResponse&) {
  // Any answer, even an error, means the app is done with its clean-up.
  g_application_quit(G_APPLICATION(self));
}

static void menu_exit_cb(GtkMenuItem*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (self->exiting) return;
  self->exiting = TRUE;
  if (!self->window_channel) {
    g_application_quit(G_APPLICATION(self));
    return;
  }
  // Milliseconds: a seconds timer is coalesced and may fire up to a second
  // early, cutting the app's time to stop its programs.
  g_timeout_add(kExitTimeoutSeconds * 1000, exit_timeout_cb, self);
  auto keep = GRef<MyApplication>::Retain(self);
  self->window_channel->InvokeMethod("exitRequested", nullptr,
                                     [keep](const MethodResponse& response) { exit_reply_cb(keep.get(), response); });
}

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

static void set_black_background(GtkWidget* widget) {
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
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

  setup_tray(self);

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
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_strfreev(self->entry_arguments);
  gchar** argv = *arguments;
  self->entry_arguments = g_strdupv(argv && argv[0] ? argv + 1 : argv);
  for (gchar** a = self->entry_arguments; a && *a; ++a) {
    if (strcmp(*a, kBackgroundArgument) == 0) self->start_in_background = TRUE;
  }

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  // A second instance forwards activation to the first, except for a
  // background start, which must not pull the running window forward.
  if (!g_application_get_is_remote(application) || !self->start_in_background) {
    g_application_activate(application);
  }
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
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
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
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
}

MyApplication* my_application_new() {
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags",
                                     G_APPLICATION_DEFAULT_FLAGS, nullptr));
}
