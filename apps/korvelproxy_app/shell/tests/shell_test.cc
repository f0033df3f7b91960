// Runs the real shell program, with a stand-in app library, on a private
// X server and D-Bus session (see run_in_desktop_session.sh). The test plays
// the desktop around it: a status-notifier watcher and a notification server
// on the bus, a window manager's part for closing and iconifying windows,
// and a tray host that clicks menu items through the indicator's exported menu.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Success) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// KORVEL_SHELL_TEST_BUNDLE has to be defined by the build as a string literal, because the
// compiler joins it to the text that follows. The program and its icon are both looked up below
// that one directory.
constexpr char kShellProgram[] = KORVEL_SHELL_TEST_BUNDLE "/korvelproxy";
constexpr char kIconPath[] = KORVEL_SHELL_TEST_BUNDLE "/data/korvelproxy.png";
constexpr char kTestAppName[] = "io.korvelproxy.ShellTestApp";
constexpr char kTestAppPath[] = "/io/korvelproxy/ShellTestApp";
constexpr char kTestAppInterface[] = "io.korvelproxy.ShellTestApp";

// Polls on the test's own thread. A round runs pump, dispatches what is ready on the default main
// context, tests done, and then checks the deadline. Since done comes before the deadline, a
// timeout of 0 still gives one full round. A done that makes a blocking bus call can overrun the
// timeout by the length of that call.
template <typename Pred>
bool WaitUntil(Pred done, int timeout_ms, const std::function<void()>& pump = {}) {
  // The monotonic clock counts microseconds, so 1500 ms becomes 1,500,000. Widening to 64 bits
  // before the multiplication keeps long timeouts from overflowing an int.
  gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (true) {
    if (pump) pump();
    // Draining the context is what delivers calls to the fake services and reports that a shell
    // process has ended. FALSE makes each iteration non-blocking, so control returns to the checks
    // below.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (g_get_monotonic_time() >= deadline) return false;
    g_usleep(10 * 1000);
  }
}

// The fakes and the test's own client calls share this one connection. Incoming calls to a fake
// are dispatched by the main context, which a synchronous call does not run, so a fake answers
// nothing while the test is blocked in such a call.
GDBusConnection* Bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// A D-Bus service the test owns on the private bus for as long as it lives.
class FakeService {
 public:
  // own_now false: the name is taken later with Own(), once the object is
  // whole (a caller waiting for the name calls at once).
  FakeService(const char* name, const char* path, const char* xml, bool own_now = true) : name_(name) {
    // Only the first interface in the XML gets registered, so each fake service describes exactly
    // one.
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The static functions receive the object as user data and pass on to the virtual Call() and
    // Property(). There is no setter because the XML used here declares its properties read-only.
    static const GDBusInterfaceVTable vtable = {&FakeService::OnCall, &FakeService::OnGetProperty, nullptr, {}};
    registration_ = g_dbus_connection_register_object(Bus(), path, info_->interfaces[0], &vtable, this, nullptr,
                                                      nullptr);
    if (own_now) Own();
  }
  void Own() {
    const char* name = name_.c_str();
    // Owning a name is asynchronous: the callback that sets owned_ runs from the main context, so
    // the wait below has to turn the loop. During that wait, calls from other programs can arrive
    // as well.
    owner_ = g_bus_own_name_on_connection(
        Bus(), name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeService*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    // A name that cannot be taken is a non-fatal failure, so the constructor still completes and
    // the destructor can clean up.
    EXPECT_TRUE(WaitUntil([this] { return owned_; }, 5000)) << "could not own " << name;
  }
  virtual ~FakeService() {
    // owner_ stays 0 when Own() was never called, and then there is no name to give back.
    if (owner_) g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(Bus(), registration_);
    g_dbus_node_info_unref(info_);
    // Let the release reach the bus before the next test asks for the name.
    g_dbus_connection_flush_sync(Bus(), nullptr, nullptr);
  }

 protected:
  // Returns the out arguments as a tuple, or nullptr for a method that has none. The floating
  // reference is taken over by the reply, so an override must not unref what it returns.
  virtual GVariant* Call(const std::string& sender, const std::string& method, GVariant* params) = 0;
  virtual GVariant* Property(const std::string&) { return nullptr; }

 private:
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    g_dbus_method_invocation_return_value(invocation, static_cast<FakeService*>(self)->Call(sender, method, params));
  }
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self) {
    return static_cast<FakeService*>(self)->Property(name);
  }

  std::string name_;
  GDBusNodeInfo* info_;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

struct Notification {
  std::string summary, body, image_path;  // the icon travels as "image-path"
};

// Stores what each Notify call would have shown, so a test can compare texts and icon or prove
// that nothing came. CloseNotification gets an empty reply and leaves the record as it is.
class FakeNotificationServer : public FakeService {
 public:
  FakeNotificationServer()
      : FakeService("org.freedesktop.Notifications", "/org/freedesktop/Notifications", R"(
<node><interface name='org.freedesktop.Notifications'>
  <method name='Notify'>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
  </method>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='GetServerInformation'>
    <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
    <arg type='s' direction='out'/>
  </method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
</interface></node>)") {}

  // Tests read this directly and may clear it between cases. Ids are derived from its size, so
  // they start again at 1 after a clear.
  std::vector<Notification> received;

 protected:
  GVariant* Call(const std::string&, const std::string& method, GVariant* params) override {
    if (method == "GetCapabilities") {
      const char* caps[] = {"body", "icon-static", nullptr};
      return g_variant_new("(^as)", caps);
    }
    if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "korvel", "1", "1.2");
    if (method != "Notify") return nullptr;
    const char *summary = nullptr, *body = nullptr;
    GVariant* hints = nullptr;
    // The strings are borrowed from params and cost no free, while "@a{sv}" hands out a reference
    // that must be dropped. The nullptr places skip the application name, replaced id, icon
    // argument, actions and timeout.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, &hints,
                  nullptr);
    Notification n{summary, body, ""};
    const char* image = nullptr;
    // The text is borrowed from hints, so it is copied into the record before hints is released.
    if (g_variant_lookup(hints, "image-path", "&s", &image)) n.image_path = image;
    g_variant_unref(hints);
    received.push_back(n);
    // The first notification gets id 1. The notification protocol does not allow 0 as an id.
    return g_variant_new("(u)", static_cast<guint>(received.size()));
  }
};

// Owns the watcher name; remembers which items registered.
class FakeStatusNotifierWatcher : public FakeService {
 public:
  explicit FakeStatusNotifierWatcher(bool own_now = true)
      : FakeService("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", R"(
<node><interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
</interface></node>)", own_now) {}

  struct Item {
    std::string sender, path;
  };
  // Grows by one for each registration and drops nothing when a shell exits. A test that starts
  // several shells must clear it, count up, or take back() to get the item of the current run.
  std::vector<Item> items;

 protected:
  GVariant* Call(const std::string& sender, const std::string& method, GVariant* params) override {
    if (method == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Items register either a bus name or their object path.
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      // The sender's unique bus name is kept as the address for later calls. An item registering
      // "/a/b" is stored with path "/a/b", while one registering a bus name such as ":1.7" gets
      // the default path "/StatusNotifierItem".
      items.push_back({sender, path});
    }
    return nullptr;
  }
  GVariant* Property(const std::string& name) override {
    // By the StatusNotifier convention an item may fall back to something else when no host is
    // there to display it, so the fake claims to have one.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
};

// The window manager's part the tests need: honour iconify requests (the
// ICCCM way, by unmapping) and deliver close requests.
class WindowManagerStub {
 public:
  WindowManagerStub() {
    // A display that cannot be opened leaves the pointer null, and Pump(), Close() and
    // Screenshot() do not check for that. The fixture asserts ok() before a test body runs.
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    // Clients send iconify requests to the root window, and this mask is enough to receive them.
    // The redirect mask of a full window manager would also hold back map requests, which this
    // stub does not handle, so windows would not appear.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
  }
  ~WindowManagerStub() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Handles what has already arrived and returns without blocking. It has to be called again and
  // again while a test waits, otherwise an iconify request lies in the queue and the window stays
  // mapped.
  void Pump() {
    while (XPending(display_)) {
      XEvent ev;
      XNextEvent(display_, &ev);
      // The message is delivered through the root window, but its window field names the client
      // window to iconify. Other client messages and other requested states are passed over.
      if (ev.type == ClientMessage && ev.xclient.message_type == change_state_ &&
          ev.xclient.data.l[0] == IconicState) {
        XUnmapWindow(display_, ev.xclient.window);
        XFlush(display_);
      }
    }
  }

  // What a window manager's close button does.
  void Close(unsigned long xid) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = protocols_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(delete_window_);
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask X delivers the event to the client that created the window. This is
    // a request and not a destroy: the shell decides whether to iconify, hide or close.
    XSendEvent(display_, xid, False, NoEventMask, &ev);
    XFlush(display_);
  }

  // Saves the whole screen as PNG.
  bool Screenshot(const std::string& path) {
    Window root = DefaultRootWindow(display_);
    XWindowAttributes attrs;
    XGetWindowAttributes(display_, root, &attrs);
    // Pixels are read from the root window, so the picture holds whatever is on the screen at that
    // moment, not just the shell's window.
    XImage* image = XGetImage(display_, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < attrs.height; ++y) {
      for (int x = 0; x < attrs.width; ++x) {
        // Assumes a visual with eight bits per channel and red on top: 0x336699 is split into
        // 0x33, 0x66 and 0x99.
        unsigned long p = XGetPixel(image, x, y);
        // Rows may be padded, so the row offset uses the stride and not width times 3. With a
        // stride of 1264, pixel x=2, y=1 starts at byte 1264 + 6 = 1270.
        guchar* out = pixels + y * stride + x * 3;
        out[0] = (p >> 16) & 0xff;
        out[1] = (p >> 8) & 0xff;
        out[2] = p & 0xff;
      }
    }
    XDestroyImage(image);
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
  }

 private:
  Display* display_ = nullptr;
  Atom change_state_ = 0, protocols_ = 0, delete_window_ = 0;
};

struct WindowState {
  bool visible = false, iconified = false;
  std::string title;
  int width = 0, height = 0;
  // The X window id, which is what WindowManagerStub::Close() needs to address the window.
  unsigned long xid = 0;
  bool has_icon = false;
};

// One run of the shell program.
class ShellProcess {
 public:
  // The variables in env are added to the inherited environment and replace those of the same
  // name. Without capture_stderr the child's error output goes where the test's own goes, and
  // Stderr() must not be used.
  ShellProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               bool capture_stderr = false) {
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(capture_stderr ? G_SUBPROCESS_FLAGS_STDERR_PIPE : G_SUBPROCESS_FLAGS_NONE);
    for (const auto& [k, v] : env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
    std::vector<const char*> argv{kShellProgram};
    for (const auto& a : args) argv.push_back(a.c_str());
    // The spawn call finds the end of the arguments by this null. The pointers borrow from args,
    // which outlives the call.
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    // A failed spawn leaves process_ null and the test goes on. exited_ then stays false, so
    // WaitForExit() reports a timeout, while ExitStatus() and Stderr() need a process that was
    // started.
    EXPECT_NE(process_, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (process_) {
      // The callback keeps a raw pointer to this object and fires from the main context. The
      // object must therefore stay at its address and outlive the process; exited_ changes only
      // while something turns the loop.
      g_subprocess_wait_async(
          process_, nullptr,
          [](GObject*, GAsyncResult*, gpointer self) { static_cast<ShellProcess*>(self)->exited_ = true; }, this);
    }
  }
  ~ShellProcess() {
    if (!process_) return;
    // Kills a shell that a failed or finished test left running. The wait that follows lets the
    // exit callback run while the object it writes to still exists.
    if (!exited_) g_subprocess_force_exit(process_);
    WaitUntil([this] { return exited_; }, 5000);
    g_object_unref(process_);
  }

  bool WaitForExit(int timeout_ms, const std::function<void()>& pump = {}) {
    return WaitUntil([this] { return exited_; }, timeout_ms, pump);
  }
  bool exited() const { return exited_; }
  // Valid only after WaitForExit() has returned true and for a process that ended by itself: GLib
  // has no exit status for one killed by a signal.
  int ExitStatus() const { return g_subprocess_get_exit_status(process_); }
  // Reads until end of file and blocks meanwhile, without turning the main loop. Call it after the
  // process has ended, so that the end of the stream is there.
  std::string Stderr() {
    GInputStream* in = g_subprocess_get_stderr_pipe(process_);
    std::string out;
    char buf[4096];
    gssize n;
    while ((n = g_input_stream_read(in, buf, sizeof(buf), nullptr, nullptr)) > 0) out.append(buf, n);
    return out;
  }

 private:
  GSubprocess* process_ = nullptr;
  bool exited_ = false;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the private session the test would act on the user's real desktop and bus, so it is
    // skipped before anything is started or created.
    if (g_strcmp0(g_getenv("KORVEL_DESKTOP_SESSION"), "1") != 0) {
      GTEST_SKIP() << "needs the private desktop session of run_in_desktop_session.sh";
    }
    ASSERT_TRUE(wm_.ok());
    tmp_ = g_dir_make_tmp("korvel-shell-XXXXXX", nullptr);
    data_home_ = tmp_ + "/data";
    log_ = tmp_ + "/events.log";
    g_mkdir_with_parents(data_home_.c_str(), 0700);
  }
  void TearDown() override {
    // The processes have to be gone before their directory is deleted. Fakes declared in a test
    // body are already destroyed at this point, so a shell may outlive the services it talked to.
    shells_.clear();
    // TearDown also runs after a skipped SetUp, when no directory was made.
    if (!tmp_.empty()) {
      g_autofree gchar* cmd = g_strdup_printf("rm -rf '%s'", tmp_.c_str());
      (void)system(cmd);
    }
  }

  // Starts the shell; exit_reply_ms is how the stand-in app answers "Exit".
  ShellProcess& Start(std::vector<std::string> args = {}, int exit_reply_ms = 0) {
    // The private data home keeps the notice marker apart from the user's and from other tests.
    // All shells started by one test write to the same event log, so its lines can come from more
    // than one run.
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", data_home_},
                                           {"KORVEL_TEST_EVENT_LOG", log_},
                                           {"KORVEL_TEST_EXIT_REPLY_MS", std::to_string(exit_reply_ms)},
                                           // A background start waits this long for a tray watcher.
                                           {"KORVEL_TRAY_WAIT_MS", std::to_string(tray_wait_ms_)}};
    // Each process is held by pointer, so the returned reference stays valid when a later Start()
    // makes the vector grow.
    shells_.push_back(std::make_unique<ShellProcess>(args, env, capture_stderr_));
    return *shells_.back();
  }

  // The first instance is up once its app has been loaded and the window
  // reported; a start with the window shown also waits for it.
  void WaitForApp() {
    // A fatal failure here leaves only this helper; the calling test carries on with its next
    // line.
    ASSERT_TRUE(WaitUntil([this] { return State().has_value(); }, 10000, Pump())) << "the app never came up";
  }

  // Handed to the waits so that iconify requests are honoured while a test waits for their effect.
  std::function<void()> Pump() {
    return [this] { wm_.Pump(); };
  }

  // Returns nullopt when the app does not answer, which covers both "not up yet" and "already
  // gone". Tests use that to wait for the start and to show that no app was started.
  std::optional<WindowState> State() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(Bus(), kTestAppName, kTestAppPath, kTestAppInterface,
                                                  "WindowState", nullptr, G_VARIANT_TYPE("((bbsiitb))"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    WindowState s;
    // GVariant writes a gboolean, which is an int, and a 64-bit id. Pointing it straight at the
    // bool and unsigned long fields would write the wrong size, so the values go through locals.
    gboolean visible, iconified, has_icon;
    const char* title;
    guint64 xid;
    g_variant_get(reply, "((bb&siitb))", &visible, &iconified, &title, &s.width, &s.height, &xid, &has_icon);
    s.visible = visible;
    s.iconified = iconified;
    // The title is borrowed from the reply and must be copied before the reply is released.
    s.title = title;
    s.xid = xid;
    s.has_icon = has_icon;
    g_variant_unref(reply);
    return s;
  }

  // No answer counts as "not yet" and the polling goes on. The state that satisfied pred is not
  // returned, so callers who need a value such as the xid fetch it afresh.
  bool WaitForState(const std::function<bool(const WindowState&)>& pred, int timeout_ms = 5000) {
    return WaitUntil(
        [&] {
          auto s = State();
          return s && pred(*s);
        },
        timeout_ms, Pump());
  }

  // Asks the stand-in app to call the shell over the window channel.
  std::string CallShell(const std::string& method, GVariant* arguments) {
    // Returns the kind of answer the shell gave, such as "success" or "notimplemented", or "no
    // reply" when the bus call fails. The main loop stands still during the call, so a
    // notification it causes is recorded only in a later wait.
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(), kTestAppName, kTestAppPath, kTestAppInterface, "CallShell",
        g_variant_new("(sv)", method.c_str(), arguments), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return "no reply";
    const char* kind_text = nullptr;
    g_variant_get(reply, "(&s)", &kind_text);
    std::string kind = kind_text;
    g_variant_unref(reply);
    return kind;
  }

  // Reads the whole log anew on each call, so polling sees lines as they are added. A log that
  // does not exist yet counts as empty.
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    gchar* text = nullptr;
    if (!g_file_get_contents(log_.c_str(), &text, nullptr, nullptr)) return lines;
    gchar** split = g_strsplit(text, "\n", -1);
    for (gchar** l = split; *l; ++l) {
      // The newline at the end of the text yields an empty last piece: "a\nb\n" splits into "a",
      // "b" and "", and the last is dropped.
      if (**l) lines.emplace_back(*l);
    }
    g_strfreev(split);
    g_free(text);
    return lines;
  }
  // The window-channel calls the app received, in order.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const auto& e : Events()) {
      // Searching backwards from position 0 tests for the prefix only. "call exitRequested"
      // matches and loses its first five characters, leaving "exitRequested", while a line
      // starting with "entry" is left out.
      if (e.rfind("call ", 0) == 0) calls.push_back(e.substr(5));
    }
    return calls;
  }
  bool HasEvent(const std::string& line) {
    for (const auto& e : Events()) {
      if (e == line) return true;
    }
    return false;
  }

  // Lets the loop of both programs run for a while without expecting anything.
  void Settle(int ms) {
    // The condition is never true, so the full time passes with both the bus and X being served.
    // Tests use it before checking that something did not happen.
    WaitUntil([] { return false; }, ms, Pump());
  }

  WindowManagerStub wm_;
  // Start() copies this into the child's environment, so a test must change it before starting the
  // shell it is meant for. The same goes for capture_stderr_.
  int tray_wait_ms_ = 1500;
  bool capture_stderr_ = false;
  std::string tmp_, data_home_, log_;
  std::vector<std::unique_ptr<ShellProcess>> shells_;
};

// The tray host's side: the registered item's exported menu.
class TrayMenu {
 public:
  // Asks the item for the object path of its menu. If that fails, the paths stay empty and ok() is
  // false.
  explicit TrayMenu(const FakeStatusNotifierWatcher::Item& item) : sender_(item.sender) {
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(), item.sender.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (!reply) return;
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    menu_path_ = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(reply);
    item_path_ = item.path;
  }

  // An item that does not answer and a property that is not a string both give "". A polled
  // comparison with the expected text then just fails and is tried again.
  std::string ItemProperty(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(), sender_.c_str(), item_path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (!reply) return "";
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(reply);
    return s;
  }

  // Top-level entries as labels, "-" for separators; ids by label.
  std::vector<std::string> Layout() {
    ids_.clear();
    std::vector<std::string> labels;
    const char* props[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(), sender_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, props), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return labels;
    // The reply is a revision followed by the root node, and a node is made of id, properties and
    // children. Hence child 1 of the reply and then child 2 of the node.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child is wrapped in a variant of its own and has to be unwrapped before its id and
      // properties can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* child_props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      child_props = g_variant_get_child_value(child, 1);
      const char* type = nullptr;
      const char* label = nullptr;
      // The menu protocol leaves out properties that have their default value, and entries are
      // visible by default. A missing "visible" must therefore count as true.
      gboolean visible = TRUE;
      g_variant_lookup(child_props, "visible", "b", &visible);
      if (visible) {
        if (g_variant_lookup(child_props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
          labels.emplace_back("-");
        } else if (g_variant_lookup(child_props, "label", "&s", &label)) {
          labels.emplace_back(label);
          // Only visible entries with a label can be clicked. If two share a label, the later one
          // wins.
          ids_[label] = id;
        }
      }
      g_variant_unref(child_props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return labels;
  }

  // What a tray host sends when the user picks an entry.
  bool Click(const std::string& label) {
    // Uses the ids of the last Layout() and fetches them only when there are none. After the menu
    // has changed, call Layout() again, or a new label is not found. A true result means the event
    // was answered, not that its effect is visible, so tests wait for that separately.
    if (ids_.empty()) Layout();
    auto it = ids_.find(label);
    if (it == ids_.end()) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(), sender_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  bool ok() const { return !menu_path_.empty(); }

 private:
  std::string sender_, item_path_, menu_path_;
  std::map<std::string, int> ids_;
};

TEST_F(ShellTest, WithoutTrayTheWindowShowsAtFirstFrameAndClosingIconifiesIt) {
  FakeNotificationServer notifications;
  // No watcher: "--background" cannot hide the window anywhere, once the
  // wait for a watcher is over.
  const gint64 started = g_get_monotonic_time();
  auto& shell = Start({"--background"});
  WaitForApp();
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; })) << "the window never appeared";
  // The clock was read before the process was started, so start-up time only adds to the measured
  // span. A slow machine cannot make this lower bound fail; showing the window before 1,500,000
  // microseconds can.
  EXPECT_GE(g_get_monotonic_time() - started, gint64{tray_wait_ms_} * 1000) << "shown before the wait ended";

  auto state = *State();
  EXPECT_EQ(state.title, "KorvelProxy VPN");
  EXPECT_EQ(state.width, 420);
  EXPECT_EQ(state.height, 700);
  EXPECT_TRUE(state.has_icon);
  EXPECT_TRUE(HasEvent("entry args=--background")) << "the app gets the arguments unchanged";
  EXPECT_TRUE(HasEvent("entry window_visible=0")) << "the window shows at the first frame, not before";
  EXPECT_TRUE(HasEvent("entry plugins secret=1 url=1"));
  // A picture is taken only when the variable names a file. The pause gives the window time to be
  // drawn.
  if (const char* shot = g_getenv("KORVEL_SHELL_SCREENSHOT")) {
    Settle(500);
    EXPECT_TRUE(wm_.Screenshot(shot));
  }

  wm_.Close(state.xid);
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.iconified; })) << "closing must iconify";
  Settle(300);
  EXPECT_FALSE(shell.exited());
  EXPECT_TRUE(notifications.received.empty());
  // The notice belongs to hiding in the tray. Iconifying must not leave the marker, or the user
  // would miss the notice when a tray is there later.
  EXPECT_FALSE(g_file_test((data_home_ + "/KorvelProxy/still-running-notice-shown").c_str(), G_FILE_TEST_EXISTS));

  // A second start in the background changes nothing.
  auto& quiet = Start({"--background"});
  ASSERT_TRUE(quiet.WaitForExit(5000, Pump()));
  EXPECT_EQ(quiet.ExitStatus(), 0);
  Settle(300);
  EXPECT_TRUE(State()->iconified);
  // This also sets the base for the exact comparison below, where a single windowShown has to come
  // from the plain second start.
  EXPECT_TRUE(Calls().empty());

  // A plain second start brings the window back and tells the app.
  auto& second = Start();
  ASSERT_TRUE(second.WaitForExit(5000, Pump()));
  EXPECT_EQ(second.ExitStatus(), 0);
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible && !s.iconified; }));
  ASSERT_TRUE(WaitUntil([&] { return !Calls().empty(); }, 2000, Pump()));
  EXPECT_EQ(Calls(), std::vector<std::string>{"windowShown"});
  EXPECT_FALSE(shell.exited());
}

TEST_F(ShellTest, AWatcherThatComesLaterGetsTheTrayAndTheWindowStaysHidden) {
  // Long enough that the wait cannot run out during the pause and the late arrival below;
  // otherwise the window would show for that reason. It has to be set before Start().
  tray_wait_ms_ = 20000;
  Start({"--background"});
  WaitForApp();
  Settle(1000);
  EXPECT_FALSE(State()->visible) << "shown while still waiting for a watcher";
  FakeStatusNotifierWatcher watcher(false);
  // Taking the name turns the main loop, and a shell waiting for it registers at once. By now the
  // derived object and its items vector are complete, so that call can be recorded.
  watcher.Own();
  ASSERT_TRUE(WaitUntil([&] { return !watcher.items.empty(); }, 5000, Pump())) << "no tray item once it came";
  Settle(500);
  EXPECT_FALSE(State()->visible) << "a background start lives in the tray";
  TrayMenu tray(watcher.items[0]);
  ASSERT_TRUE(tray.ok());
  ASSERT_TRUE(tray.Click("Show Window"));
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
}

TEST_F(ShellTest, BadCommandLinesEndWithStatusTwoAndStartNothing) {
  capture_stderr_ = true;
  // Each inner list is one complete command line. It must not be empty, because its first argument
  // labels a failure.
  for (std::vector<std::string> args : {std::vector<std::string>{"--other"}, {"--run"}, {"--status", "--quit"}}) {
    SCOPED_TRACE(args[0]);
    auto& shell = Start(args);
    ASSERT_TRUE(shell.WaitForExit(5000, Pump()));
    EXPECT_EQ(shell.ExitStatus(), 2);
    EXPECT_NE(shell.Stderr().find("Usage:"), std::string::npos);
  }
  EXPECT_FALSE(State().has_value()) << "a usage error started the app";
}

TEST_F(ShellTest, CommandsGoToTheRunningInstanceWhichAnswersThem) {
  Start();
  WaitForApp();
  // Set after the first Start(), so the long-running instance keeps its normal error output and
  // only the command processes get a pipe.
  capture_stderr_ = true;
  // The stand-in app has no remote channel: the shell says so rather than
  // leaving the caller waiting.
  auto& status = Start({"--status"});
  ASSERT_TRUE(status.WaitForExit(10000, Pump()));
  EXPECT_EQ(status.ExitStatus(), 1);
  // The whole output is compared, so any extra line on the error stream of the command process
  // fails the test too.
  EXPECT_EQ(status.Stderr(), "KorvelProxy did not answer.\n");
  // --quit runs the exit handshake and returns once it is over.
  auto& quit = Start({"--quit"});
  ASSERT_TRUE(quit.WaitForExit(10000, Pump()));
  EXPECT_EQ(quit.ExitStatus(), 0);
  // front() is the instance started first, the one that carried out the exit; the process held in
  // quit merely asked for it.
  ASSERT_TRUE(shells_.front()->WaitForExit(5000, Pump())) << "the app outlived --quit";
  ASSERT_TRUE(WaitUntil([&] { return HasEvent("call exitRequested"); }, 1000, Pump()));
}

TEST_F(ShellTest, BackgroundStartWithTrayStaysHiddenAndTheMenuDrivesTheWindow) {
  FakeStatusNotifierWatcher watcher;
  Start({"--background"});
  WaitForApp();
  ASSERT_TRUE(WaitUntil([&] { return !watcher.items.empty(); }, 5000, Pump())) << "no tray item registered";
  Settle(500);
  EXPECT_FALSE(State()->visible) << "a background start lives in the tray";

  TrayMenu tray(watcher.items[0]);
  ASSERT_TRUE(tray.ok());
  EXPECT_EQ(tray.ItemProperty("Id"), "korvelproxy");
  EXPECT_EQ(tray.ItemProperty("Title"), "KorvelProxy VPN");
  EXPECT_EQ(tray.ItemProperty("IconName"), kIconPath);
  EXPECT_EQ(tray.ItemProperty("Status"), "Active");
  EXPECT_EQ(tray.ItemProperty("Category"), "ApplicationStatus");
  // No connection state has been reported in this test, so the menu has no Connect or Disconnect
  // entry.
  EXPECT_EQ(tray.Layout(),
            (std::vector<std::string>{"Show Window", "Hide to Tray", "-", "Check for Updates", "-", "Exit"}));

  ASSERT_TRUE(tray.Click("Show Window"));
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 1; }, 2000, Pump()));
  EXPECT_EQ(Calls(), std::vector<std::string>{"windowShown"});

  ASSERT_TRUE(tray.Click("Hide to Tray"));
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return !s.visible; }));

  ASSERT_TRUE(tray.Click("Check for Updates"));
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 3; }, 2000, Pump()));
  // Show Window added one call and Hide to Tray none. Check for Updates adds two, since it shows
  // the window before passing the request on, which makes three in this order.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"windowShown", "windowShown", "checkForUpdates"}));
}

TEST_F(ShellTest, ClosingToTheTrayNotifiesOncePerUser) {
  FakeStatusNotifierWatcher watcher;
  FakeNotificationServer notifications;
  const std::string marker = data_home_ + "/KorvelProxy/still-running-notice-shown";
  {
    auto& shell = Start();
    WaitForApp();
    ASSERT_TRUE(WaitUntil([&] { return !watcher.items.empty(); }, 5000, Pump()));
    ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
    TrayMenu tray(watcher.items.back());

    wm_.Close(State()->xid);
    ASSERT_TRUE(WaitForState([](const WindowState& s) { return !s.visible; })) << "closing hides to the tray";
    ASSERT_TRUE(WaitUntil([&] { return !notifications.received.empty(); }, 3000, Pump()));
    EXPECT_EQ(notifications.received[0].summary, "KorvelProxy VPN is still running");
    EXPECT_EQ(notifications.received[0].body, "Use the tray icon to show the window or exit.");
    EXPECT_EQ(notifications.received[0].image_path, kIconPath);

    gchar* content = nullptr;
    ASSERT_TRUE(g_file_get_contents(marker.c_str(), &content, nullptr, nullptr));
    EXPECT_STREQ(content, "1");
    g_free(content);
    GStatBuf st;
    ASSERT_EQ(g_stat((data_home_ + "/KorvelProxy").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The fixture made only the data
    // home, so this directory and its mode come from the shell.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(tray.Click("Show Window"));
    ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
    wm_.Close(State()->xid);
    ASSERT_TRUE(WaitForState([](const WindowState& s) { return !s.visible; }));
    Settle(500);
    EXPECT_EQ(notifications.received.size(), 1u) << "the notice comes once";

    // The first instance has to be gone before the next Start(), which would otherwise be
    // forwarded to it and not be a new run.
    ASSERT_TRUE(tray.Click("Exit"));
    ASSERT_TRUE(shell.WaitForExit(5000, Pump()));
  }
  // A later run finds the marker.
  watcher.items.clear();
  Start();
  WaitForApp();
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
  ASSERT_TRUE(WaitUntil([&] { return !watcher.items.empty(); }, 5000, Pump()));
  wm_.Close(State()->xid);
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return !s.visible; }));
  Settle(500);
  EXPECT_EQ(notifications.received.size(), 1u);
}

TEST_F(ShellTest, AnUnwritableMarkerStillNotifies) {
  FakeStatusNotifierWatcher watcher;
  FakeNotificationServer notifications;
  // The data home lies below a regular file, so no directory can be made.
  ASSERT_TRUE(g_file_set_contents((tmp_ + "/file").c_str(), "x", 1, nullptr));
  // Creating a directory below a regular file fails for every user, root included, which a
  // permission bit would not ensure. The new path has to be set before Start() copies it.
  data_home_ = tmp_ + "/file/data";
  for (size_t run = 1; run <= 2; ++run) {
    auto& shell = Start();
    WaitForApp();
    // The items and notifications are not cleared between runs, so both counts must equal the run
    // number: one each after the first and two each after the second.
    ASSERT_TRUE(WaitUntil([&] { return watcher.items.size() == run; }, 5000, Pump()));
    ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
    wm_.Close(State()->xid);
    ASSERT_TRUE(WaitUntil([&] { return notifications.received.size() == run; }, 3000, Pump()))
        << "run " << run;
    TrayMenu(watcher.items.back()).Click("Exit");
    ASSERT_TRUE(shell.WaitForExit(5000, Pump()));
  }
}

TEST_F(ShellTest, ExitWaitsForTheAppsReplyOrGivesUpAfterEightSeconds) {
  struct Case {
    const char* name;
    int reply_ms;
    // The bounds surround the expected 3 and 8 seconds: a small margin below for timing
    // differences, and about 2.5 seconds above for shutting down and noticing it.
    double min_s, max_s;
  };
  const Case cases[] = {
      {"answers after 3 s", 3000, 2.8, 5.5},
      {"never answers", -1, 7.8, 10.5},
  };
  FakeStatusNotifierWatcher watcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watcher.items.clear();
    // The previous shell has ended, so removing the log makes Calls() report this case alone.
    g_remove(log_.c_str());
    auto& shell = Start({}, c.reply_ms);
    WaitForApp();
    ASSERT_TRUE(WaitUntil([&] { return !watcher.items.empty(); }, 5000, Pump()));
    TrayMenu tray(watcher.items.back());
    ASSERT_TRUE(tray.ok());
    // Fetching the ids now keeps that request out of the measured time and lets both clicks go
    // straight to the menu.
    tray.Layout();

    gint64 clicked = g_get_monotonic_time();
    ASSERT_TRUE(tray.Click("Exit"));
    Settle(1000);
    ASSERT_TRUE(tray.Click("Exit")) << "the menu stays while exiting";
    ASSERT_TRUE(shell.WaitForExit(12000, Pump()));
    // Microseconds divided by 1e6 give seconds: 3,100,000 becomes 3.1, which lies within the first
    // case's range.
    double took = (g_get_monotonic_time() - clicked) / 1e6;
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    EXPECT_EQ(shell.ExitStatus(), 0);
    EXPECT_EQ(Calls(), std::vector<std::string>{"exitRequested"}) << "a second Exit does nothing";
  }
}

TEST_F(ShellTest, ClosingTheWindowWhileExitingDestroysItAndTheTrayStaysSafe) {
  FakeStatusNotifierWatcher watcher;
  // An app that never answers keeps the shell in its exiting state for the full eight seconds,
  // which leaves room for the steps below.
  auto& shell = Start({}, /*exit_reply_ms=*/-1);
  WaitForApp();
  ASSERT_TRUE(WaitUntil([&] { return !watcher.items.empty(); }, 5000, Pump()));
  ASSERT_TRUE(WaitForState([](const WindowState& s) { return s.visible; }));
  TrayMenu tray(watcher.items.back());
  tray.Layout();
  gint64 clicked = g_get_monotonic_time();
  ASSERT_TRUE(tray.Click("Exit"));
  // The exit must have begun before the window is closed. A close that came first would hide the
  // window to the tray and test something else.
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 1; }, 2000, Pump()));

  wm_.Close(State()->xid);
  ASSERT_TRUE(WaitUntil([&] { return HasEvent("app released"); }, 3000, Pump()))
      << "while exiting, closing destroys the window and the app with it";
  // The menu outlives the window; its entries must not reach for it.
  tray.Click("Show Window");
  // The results of both clicks are ignored. What counts is that the shell lives on to end with
  // status 0 and that no further call reaches the log.
  tray.Click("Check for Updates");
  Start();  // a second start is forwarded to the exiting instance
  ASSERT_TRUE(shell.WaitForExit(12000, Pump()));
  EXPECT_EQ(shell.ExitStatus(), 0);
  double took = (g_get_monotonic_time() - clicked) / 1e6;
  // Closing the window must not cut the wait for the reply short, so the lower bound of the
  // never-answering case applies here too.
  EXPECT_GE(took, 7.8);
  EXPECT_EQ(Calls(), std::vector<std::string>{"exitRequested"});
}

TEST_F(ShellTest, ShowNotificationFromTheApp) {
  FakeNotificationServer notifications;
  Start();
  WaitForApp();
  struct Case {
    const char* name;
    // A function and not a ready value, because the call takes over the floating variant. Building
    // it when the case runs gives each call its own.
    GVariant* (*arguments)();
    // Summary and body expected on the desktop, or nullopt when the arguments must show nothing.
    std::optional<std::pair<std::string, std::string>> shown;
  };
  const Case cases[] = {
      {"title and body",
       [] {
         GVariantDict d;
         g_variant_dict_init(&d, nullptr);
         g_variant_dict_insert(&d, "title", "s", "Connected");
         g_variant_dict_insert(&d, "body", "s", "Your exit is in Germany.");
         return g_variant_dict_end(&d);
       },
       std::make_pair("Connected", "Your exit is in Germany.")},
      {"title only",
       [] {
         GVariantDict d;
         g_variant_dict_init(&d, nullptr);
         g_variant_dict_insert(&d, "title", "s", "Disconnected");
         return g_variant_dict_end(&d);
       },
       std::make_pair("Disconnected", "")},
      {"body that is not text",
       [] {
         GVariantDict d;
         g_variant_dict_init(&d, nullptr);
         g_variant_dict_insert(&d, "title", "s", "Odd body");
         g_variant_dict_insert(&d, "body", "i", 5);
         return g_variant_dict_end(&d);
       },
       std::make_pair("Odd body", "")},
      {"no title",
       [] {
         GVariantDict d;
         g_variant_dict_init(&d, nullptr);
         g_variant_dict_insert(&d, "body", "s", "orphan");
         return g_variant_dict_end(&d);
       },
       std::nullopt},
      {"title that is not text",
       [] {
         GVariantDict d;
         g_variant_dict_init(&d, nullptr);
         g_variant_dict_insert(&d, "title", "i", 7);
         return g_variant_dict_end(&d);
       },
       std::nullopt},
      {"not a map", [] { return g_variant_new_string("hello"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifications.received.clear();
    // The answer is "success" for the malformed arguments as well: they are dropped silently, and
    // only the notification server's record tells the cases apart.
    EXPECT_EQ(CallShell("showNotification", c.arguments()), "success");
    // A case that shows something has its own wait below. One that must show nothing needs 300 ms
    // in which a wrong notification could arrive.
    Settle(c.shown ? 0 : 300);
    if (!c.shown) {
      EXPECT_TRUE(notifications.received.empty());
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return !notifications.received.empty(); }, 3000, Pump()));
    EXPECT_EQ(notifications.received[0].summary, c.shown->first);
    EXPECT_EQ(notifications.received[0].body, c.shown->second);
    EXPECT_EQ(notifications.received[0].image_path, kIconPath);
  }
  EXPECT_EQ(CallShell("hideWindow", g_variant_new_string("")), "notimplemented");
}

// The real indicator library as a tray host sees it: the app's reports
// change the item's icon and title and add the connection entry.
TEST_F(ShellTest, ConnectionStateFromTheAppDrivesTheTrayItem) {
  FakeStatusNotifierWatcher watcher;
  // Started in the background so that the window is hidden throughout, which the check after the
  // Disconnect click relies on.
  Start({"--background"});
  WaitForApp();
  ASSERT_TRUE(WaitUntil([&] { return !watcher.items.empty(); }, 5000, Pump())) << "no tray item registered";
  TrayMenu tray(watcher.items[0]);
  ASSERT_TRUE(tray.ok());
  const std::string data = std::string(KORVEL_SHELL_TEST_BUNDLE) + "/data/";
  // Sends a report through the app, as the real one would over the window channel, and returns the
  // kind of answer.
  auto report = [&](const char* state, const char* label) {
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "state", "s", state);
    g_variant_dict_insert(&d, "label", "s", label);
    return CallShell("connectionState", g_variant_dict_end(&d));
  };

  EXPECT_EQ(report("connected", "Germany \u2014 Berlin"), "success");
  // The answer to the report may come before the indicator has published its change, so the icon
  // is polled. The title and menu are read once it has arrived.
  ASSERT_TRUE(WaitUntil([&] { return tray.ItemProperty("IconName") == data + "korvelproxy-connected.png"; }, 3000,
                        Pump()));
  EXPECT_EQ(tray.ItemProperty("Title"), "KorvelProxy \u2014 Connected to Germany \u2014 Berlin");
  // The connection entry comes fourth, after the first separator. This call also refreshes the ids
  // by label, which the click on Disconnect needs.
  EXPECT_EQ(tray.Layout(), (std::vector<std::string>{"Show Window", "Hide to Tray", "-", "Disconnect",
                                                     "Check for Updates", "-", "Exit"}));
  ASSERT_TRUE(tray.Click("Disconnect"));
  ASSERT_TRUE(WaitUntil([&] { return !Calls().empty(); }, 2000, Pump()));
  EXPECT_EQ(Calls(), std::vector<std::string>{"toggleConnection"});
  EXPECT_FALSE(State()->visible) << "the entry works without the window";

  EXPECT_EQ(report("disconnected", ""), "success");
  ASSERT_TRUE(WaitUntil(
      [&] { return tray.ItemProperty("IconName") == data + "korvelproxy-disconnected.png"; }, 3000, Pump()));
  EXPECT_EQ(tray.ItemProperty("Title"), "KorvelProxy \u2014 Not connected");
  // Index 3 is the connection entry's place: two window entries and a separator come before it.
  // The layout is fetched again in each round until the label has changed.
  ASSERT_TRUE(WaitUntil([&] { return tray.Layout().at(3) == "Connect"; }, 3000, Pump()));
}

TEST_F(ShellTest, RefusedRegistrationEndsWithStatusOne) {
  // A bus whose policy forbids owning the application's name.
  const std::string config = tmp_ + "/bus.conf";
  const std::string socket = tmp_ + "/bus";
  const std::string xml =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:path=" +
      socket +
      "</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
      "<deny own=\"io.korvelproxy.KorvelProxy\"/></policy></busconfig>\n";
  // In a D-Bus policy the last matching rule wins, so the deny after the general allow blocks this
  // one name while others stay free. The length -1 means the text ends at its null byte.
  ASSERT_TRUE(g_file_set_contents(config.c_str(), xml.c_str(), -1, nullptr));
  // With --nofork the daemon stays the process started here, so it can be killed and reaped at the
  // end.
  const char* daemon_argv[] = {"dbus-daemon", "--nofork", "--config-file", config.c_str(), nullptr};
  GSubprocess* daemon = g_subprocess_newv(daemon_argv, G_SUBPROCESS_FLAGS_NONE, nullptr);
  ASSERT_NE(daemon, nullptr);
  // The socket file appears once the daemon is listening. Starting the shell earlier could fail
  // for lack of a bus and not for the refused name.
  ASSERT_TRUE(WaitUntil([&] { return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); }, 5000));

  // Created directly and not by Start(), because this shell needs another bus address. The
  // override applies to the child alone; the test's own connection stays on the session bus.
  ShellProcess shell({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket}, {"XDG_DATA_HOME", data_home_}},
                     /*capture_stderr=*/true);
  ASSERT_TRUE(shell.WaitForExit(10000));
  EXPECT_EQ(shell.ExitStatus(), 1);
  std::string err = shell.Stderr();
  EXPECT_NE(err.find("Failed to register: "), std::string::npos) << err;
  g_subprocess_force_exit(daemon);
  // Reaps the daemon, so nothing is using the directory when TearDown removes it.
  g_subprocess_wait(daemon, nullptr, nullptr);
  g_object_unref(daemon);
}

}  // namespace
