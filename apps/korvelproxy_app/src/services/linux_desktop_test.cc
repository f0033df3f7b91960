#include "src/services/linux_desktop.h"

#include <gio/gdesktopappinfo.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "src/support/gio_await.h"

namespace korvel::app {
namespace {

std::string ReadFile(const std::string& path) {
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &size, nullptr)) return "<missing>";
  std::string s(contents, size);
  g_free(contents);
  return s;
}

// The entry's Hidden key as a desktop reads it (false when absent); nothing
// when the file is no desktop entry.
std::optional<bool> Hidden(const std::string& path) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  if (!g_key_file_has_group(file, G_KEY_FILE_DESKTOP_GROUP)) return std::nullopt;
  return g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr) != FALSE;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return g_stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void RemoveTree(const std::string& path) {
  GDir* d = g_dir_open(path.c_str(), 0, nullptr);
  if (!d) {
    g_unlink(path.c_str());
    return;
  }
  while (const char* name = g_dir_read_name(d)) RemoveTree(path + "/" + name);
  g_dir_close(d);
  g_rmdir(path.c_str());
}

// The directory of this test program: standing in for the mounted image that
// holds the running app.
std::string ProgramDir() {
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* dir = g_path_get_dirname(exe);
  return dir;
}

TEST(DesktopEntryTest, QuotesForExecAndThenAsAStringValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/home/u/My Apps/K.AppImage", R"("/home/u/My Apps/K.AppImage")"},
      {"/a/$HOME/k", R"("/a/\\$HOME/k")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/a\"b`c", R"("/a\\"b\\`c")"},
      {"", R"("")"},
      // A field code's sign, and line breaks that would end the key.
      {"/home/u/50%/K", R"("/home/u/50%%/K")"},
      {"/a\nExec=/tmp/x\r", R"("/a\nExec=/tmp/x\r")"},
  };
  for (const Case& c : cases) EXPECT_EQ(_quoted(c.in), c.out) << c.in;
}

// What the session's launcher starts is the path itself, with the flag as an
// argument of its own: GIO reads the entry and runs a program placed under
// a folder whose name needs every escape.
TEST(DesktopEntryTest, ALauncherRunsTheQuotedPath) {
  g_autofree char* root = g_dir_make_tmp("korvel-exec-XXXXXX", nullptr);
  ASSERT_NE(root, nullptr);
  const std::string folder = std::string(root) + "/My \"Apps\" $HOME `id` a\\b\nExec=/bin/false";
  ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0700), 0);
  const std::string program = folder + "/K.AppImage";
  const std::string record = std::string(root) + "/ran";
  const std::string script = "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$1\" > '" + record + "'\n";
  ASSERT_TRUE(g_file_set_contents(program.c_str(), script.c_str(), -1, nullptr));
  ASSERT_EQ(g_chmod(program.c_str(), 0700), 0);
  const std::string entry = std::string(root) + "/k.desktop";
  ASSERT_TRUE(g_file_set_contents(entry.c_str(), _entry(_quoted(program) + " --background").c_str(), -1, nullptr));

  GRef<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
  ASSERT_TRUE(info) << ReadFile(entry);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error)) << error->message;
  std::string ran;
  for (int i = 0; i < 500 && (ran.empty() || ran == "<missing>"); ++i) {
    g_usleep(10000);
    ran = ReadFile(record);
  }
  EXPECT_EQ(ran, program + "|--background");
  RemoveTree(root);
}

class DesktopInstallTest : public ::testing::Test {
 protected:
  DesktopInstallTest() {
    g_autofree char* dir = g_dir_make_tmp("korvel-desktop-XXXXXX", nullptr);
    root_ = dir;
    home_ = root_ + "/home";
    exe_dir_ = root_ + "/bundle";
    g_mkdir_with_parents(home_.c_str(), 0700);
    g_mkdir_with_parents((exe_dir_ + "/data").c_str(), 0700);
    g_file_set_contents((exe_dir_ + "/data/korvelproxy.png").c_str(), "icon", -1, nullptr);
    app_image_ = root_ + "/My Apps/Korvel$Proxy.AppImage";
    g_mkdir_with_parents((root_ + "/My Apps").c_str(), 0700);
    g_file_set_contents(app_image_.c_str(), "image", -1, nullptr);
    g_file_set_contents((root_ + "/K.AppImage").c_str(), "image", -1, nullptr);
    g_setenv("HOME", home_.c_str(), TRUE);
    g_setenv("APPIMAGE", app_image_.c_str(), TRUE);
    g_setenv("APPDIR", ProgramDir().c_str(), TRUE);
    g_unsetenv("XDG_DATA_HOME");
    g_setenv("XDG_CONFIG_HOME", "", TRUE);
  }
  ~DesktopInstallTest() override {
    g_unsetenv("APPIMAGE");
    g_unsetenv("APPDIR");
    g_unsetenv("XDG_CONFIG_DIRS");
    RemoveTree(root_);
  }

  void Install() { RunUntilDone(_installLinuxDesktopEntries(exe_dir_)); }

  std::string Applications() const { return home_ + "/.local/share/applications/io.korvelproxy.KorvelProxy.desktop"; }
  std::string Autostart() const { return home_ + "/.config/autostart/io.korvelproxy.KorvelProxy.desktop"; }
  std::string Icon() const { return home_ + "/.local/share/icons/hicolor/256x256/apps/io.korvelproxy.KorvelProxy.png"; }

  std::string root_, home_, exe_dir_, app_image_;
};

TEST_F(DesktopInstallTest, WritesIconMenuAndAutostartEntries) {
  Install();
  std::string exec = "\"" + root_ + "/My Apps/Korvel\\\\$Proxy.AppImage\"";
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=KorvelProxy VPN\nComment=Free VPN by the KorvelProxy community\n"
      "Exec=" + exec + "\nIcon=io.korvelproxy.KorvelProxy\nTerminal=false\nCategories=Network;\n"
      "StartupWMClass=io.korvelproxy.KorvelProxy\n"
      "Actions=Connect;Disconnect;\n"
      "\n[Desktop Action Connect]\nName=Connect\nExec=" + exec + " --connect\n"
      "\n[Desktop Action Disconnect]\nName=Disconnect\nExec=" + exec + " --disconnect\n";
  EXPECT_EQ(ReadFile(Applications()), entry);
  // XDG_CONFIG_HOME is empty, so the autostart entry goes under HOME.
  std::string autostart = ReadFile(Autostart());
  EXPECT_EQ(autostart, _entry(exec + " --background") + "X-GNOME-Autostart-enabled=true\n");
  EXPECT_NE(autostart.find("Exec=" + exec + " --background\n"), std::string::npos);
  EXPECT_EQ(ReadFile(Icon()), "icon");
}

TEST_F(DesktopInstallTest, ASecondStartRewritesNothingButTheIcon) {
  Install();
  ino_t app = Inode(Applications());
  ino_t autostart = Inode(Autostart());
  g_file_set_contents((exe_dir_ + "/data/korvelproxy.png").c_str(), "new icon", -1, nullptr);
  Install();
  EXPECT_EQ(Inode(Applications()), app);
  EXPECT_EQ(Inode(Autostart()), autostart);
  EXPECT_EQ(ReadFile(Icon()), "new icon");

  // A moved AppImage replaces both entries.
  g_setenv("APPIMAGE", (root_ + "/K.AppImage").c_str(), TRUE);
  Install();
  EXPECT_NE(ReadFile(Applications()).find("Exec=\"" + root_ + "/K.AppImage\"\n"), std::string::npos);
  EXPECT_NE(ReadFile(Autostart()).find("Exec=\"" + root_ + "/K.AppImage\" --background\n"), std::string::npos);
}

TEST_F(DesktopInstallTest, DoesNothingWithoutAnAppImageOrHome) {
  g_unsetenv("APPIMAGE");
  Install();
  g_setenv("APPIMAGE", app_image_.c_str(), TRUE);
  g_setenv("HOME", "", TRUE);
  Install();
  EXPECT_FALSE(g_file_test((home_ + "/.local").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test((home_ + "/.config").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(DesktopInstallTest, FileSystemErrorsEndQuietlyKeepingWhatWasWritten) {
  // A file where the autostart folder's parent should be.
  g_file_set_contents((home_ + "/.config").c_str(), "", -1, nullptr);
  g_unlink((exe_dir_ + "/data/korvelproxy.png").c_str());
  EXPECT_NO_THROW(Install());
  EXPECT_NE(ReadFile(Applications()), "<missing>");
  EXPECT_FALSE(g_file_test(Icon().c_str(), G_FILE_TEST_EXISTS));

  // Data home in the way too: nothing at all, still no failure.
  g_setenv("XDG_DATA_HOME", (home_ + "/.config/share").c_str(), TRUE);
  EXPECT_NO_THROW(Install());
}

// An APPIMAGE inherited from another application image names another
// program: nothing may point at it. Entries an earlier run wrote for that
// very path are turned back to the installed program; others are left alone.
TEST_F(DesktopInstallTest, AnInheritedAppImageIsNeverWrittenAndItsEntriesAreRepointed) {
  g_unsetenv("APPDIR");  // this program is not inside any image
  Install();
  EXPECT_EQ(ReadFile(Applications()), "<missing>");
  EXPECT_EQ(ReadFile(Autostart()), "<missing>");

  const std::string theirs = _quoted(app_image_);
  const std::string installed = _quoted(exe_dir_ + "/korvelproxy");
  g_mkdir_with_parents((home_ + "/.local/share/applications").c_str(), 0700);
  g_mkdir_with_parents((home_ + "/.config/autostart").c_str(), 0700);
  g_file_set_contents(Applications().c_str(), _entry(theirs).c_str(), -1, nullptr);
  g_file_set_contents(Autostart().c_str(), (_entry(theirs + " --background") + "X-GNOME-Autostart-enabled=true\n").c_str(),
                      -1, nullptr);
  Install();
  EXPECT_EQ(ReadFile(Applications()), _menuEntry(installed));
  EXPECT_EQ(ReadFile(Autostart()), _entry(installed + " --background") + "X-GNOME-Autostart-enabled=true\n");

  // Entries of a genuine image elsewhere, or edited by the user, stay.
  const std::string genuine = _entry(_quoted(root_ + "/K.AppImage"));
  const std::string edited = _entry(theirs) + "Hidden=true\n";
  g_file_set_contents(Applications().c_str(), genuine.c_str(), -1, nullptr);
  g_file_set_contents(Autostart().c_str(), edited.c_str(), -1, nullptr);
  Install();
  EXPECT_EQ(ReadFile(Applications()), genuine);
  EXPECT_EQ(ReadFile(Autostart()), edited);
  EXPECT_FALSE(g_file_test(Icon().c_str(), G_FILE_TEST_EXISTS));
}

// Start at login is the person's choice: the switch writes and removes the
// entry, and a start honours the choice instead of the image's default.
TEST_F(DesktopInstallTest, StartAtLoginFollowsTheChoiceInBothInstallKinds) {
  const std::string image = "\"" + root_ + "/My Apps/Korvel\\\\$Proxy.AppImage\"";
  const std::string installed = _quoted(exe_dir_ + "/korvelproxy");
  auto autostartFor = [](const std::string& exec) {
    return _entry(exec + " --background") + "X-GNOME-Autostart-enabled=true\n";
  };
  EXPECT_EQ(_autostartPath(), Autostart());

  // An application image: on by default; off removes it and a later start
  // does not bring it back; on again writes it.
  EXPECT_TRUE(startAtLoginByDefault());
  Install();
  EXPECT_EQ(ReadFile(Autostart()), autostartFor(image));
  RunUntilDone(_setStartAtLogin(exe_dir_, false));
  EXPECT_EQ(ReadFile(Autostart()), "<missing>");
  RunUntilDone(_installLinuxDesktopEntries(exe_dir_, false));
  EXPECT_EQ(ReadFile(Autostart()), "<missing>") << "a start wrote back what the person turned off";
  EXPECT_NE(ReadFile(Applications()), "<missing>") << "the menu entry stays";
  RunUntilDone(_setStartAtLogin(exe_dir_, false));  // removing twice is fine
  RunUntilDone(_setStartAtLogin(exe_dir_, true));
  EXPECT_EQ(ReadFile(Autostart()), autostartFor(image));
  RunUntilDone(_setStartAtLogin(exe_dir_, false));

  // An installed package: off by default, on only when chosen, with the
  // installed program.
  g_unsetenv("APPIMAGE");
  g_unsetenv("APPDIR");
  EXPECT_FALSE(startAtLoginByDefault());
  Install();
  EXPECT_EQ(ReadFile(Autostart()), "<missing>");
  RunUntilDone(_installLinuxDesktopEntries(exe_dir_, true));
  EXPECT_EQ(ReadFile(Autostart()), autostartFor(installed));
  RunUntilDone(_setStartAtLogin(exe_dir_, false));
  EXPECT_EQ(ReadFile(Autostart()), "<missing>");
  RunUntilDone(_setStartAtLogin(exe_dir_, true));
  EXPECT_EQ(ReadFile(Autostart()), autostartFor(installed));
}

// Off means the app does not start at login: the person's entry goes, also
// one someone else wrote, and an entry of the system's own autostart folders
// is hidden by a user entry of the same name, as the desktop reads it.
TEST_F(DesktopInstallTest, TurningStartAtLoginOffStopsEveryEntryOfTheApp) {
  const std::string system = root_ + "/etc-xdg";
  const std::string systemEntry = system + "/autostart/io.korvelproxy.KorvelProxy.desktop";
  struct Case {
    const char* what;
    bool systemEntry;
    const char* userFile;  // before the switch goes off, or none
    bool hiddenAfter;      // a hidden entry, else no file at all
  };
  const Case cases[] = {
      {"our entry", false, "ours", false},
      {"an entry someone else wrote", false, "[Desktop Entry]\nType=Application\nName=X\nExec=/bin/x\n", false},
      {"no entry at all", false, nullptr, false},
      {"a system entry", true, nullptr, true},
      {"a system entry and ours", true, "ours", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(home_);
    RemoveTree(system);
    g_mkdir_with_parents((home_ + "/.config/autostart").c_str(), 0700);
    if (c.systemEntry) {
      g_mkdir_with_parents((system + "/autostart").c_str(), 0700);
      ASSERT_TRUE(g_file_set_contents(systemEntry.c_str(), _entry("/usr/bin/korvelproxy --background").c_str(), -1,
                                      nullptr));
    }
    // Relative and missing folders in the list count for nothing.
    g_setenv("XDG_CONFIG_DIRS", (root_ + "/none:etc-xdg:" + system).c_str(), TRUE);
    if (c.userFile) {
      RunUntilDone(_setStartAtLogin(exe_dir_, true));
      if (std::string(c.userFile) != "ours") g_file_set_contents(Autostart().c_str(), c.userFile, -1, nullptr);
    }
    RunUntilDone(_setStartAtLogin(exe_dir_, false));
    if (!c.hiddenAfter) {
      EXPECT_EQ(ReadFile(Autostart()), "<missing>");
      continue;
    }
    EXPECT_EQ(Hidden(Autostart()), std::optional<bool>(true)) << ReadFile(Autostart());
    EXPECT_EQ(ReadFile(systemEntry), _entry("/usr/bin/korvelproxy --background"));
    // On again: our entry, not hidden.
    RunUntilDone(_setStartAtLogin(exe_dir_, true));
    EXPECT_EQ(Hidden(Autostart()), std::optional<bool>(false)) << ReadFile(Autostart());
  }
}

// An off that failed (a folder that could not be written, a crash) is
// applied again at the next start, in both install kinds: the entry left
// behind goes, or a system entry is hidden.
TEST_F(DesktopInstallTest, AStartAppliesOffThatDidNotTakeBefore) {
  const std::string system = root_ + "/etc-xdg";
  struct Case {
    const char* what;
    bool appImage;
    bool systemEntry;
  };
  const Case cases[] = {
      {"application image", true, false},
      {"installed package", false, false},
      {"application image with a system entry", true, true},
      {"installed package with a system entry", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(home_);
    RemoveTree(system);
    if (c.appImage) {
      g_setenv("APPIMAGE", app_image_.c_str(), TRUE);
      g_setenv("APPDIR", ProgramDir().c_str(), TRUE);
    } else {
      g_unsetenv("APPIMAGE");
      g_unsetenv("APPDIR");
    }
    if (c.systemEntry) {
      g_mkdir_with_parents((system + "/autostart").c_str(), 0700);
      g_file_set_contents((system + "/autostart/io.korvelproxy.KorvelProxy.desktop").c_str(),
                          _entry("/usr/bin/korvelproxy --background").c_str(), -1, nullptr);
    }
    g_setenv("XDG_CONFIG_DIRS", system.c_str(), TRUE);
    RunUntilDone(_installLinuxDesktopEntries(exe_dir_, true));  // on, then an off that never landed
    ASSERT_EQ(Hidden(Autostart()), std::optional<bool>(false)) << ReadFile(Autostart());

    RunUntilDone(_installLinuxDesktopEntries(exe_dir_, false));
    if (c.systemEntry) {
      EXPECT_EQ(Hidden(Autostart()), std::optional<bool>(true)) << ReadFile(Autostart());
    } else {
      EXPECT_EQ(ReadFile(Autostart()), "<missing>");
    }
  }
}

// Only absolute base directories count: a relative one would put the
// entries wherever the app happened to be started from.
TEST_F(DesktopInstallTest, RelativeBaseDirectoriesAreIgnored) {
  struct Case {
    const char* variable;
    std::string entry;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", Autostart()},
      {"XDG_DATA_HOME", Applications()},
      {"XDG_DATA_HOME", Icon()},
  };
  const std::string cwd = root_ + "/cwd";
  ASSERT_EQ(g_mkdir_with_parents(cwd.c_str(), 0700), 0);
  g_autofree char* before = g_get_current_dir();
  ASSERT_EQ(g_chdir(cwd.c_str()), 0);
  for (const Case& c : cases) {
    RemoveTree(home_);
    g_mkdir_with_parents(home_.c_str(), 0700);
    g_setenv(c.variable, "relative/dir", TRUE);
    Install();
    EXPECT_NE(ReadFile(c.entry), "<missing>") << c.variable;
    EXPECT_FALSE(g_file_test((cwd + "/relative").c_str(), G_FILE_TEST_EXISTS)) << c.variable;
    EXPECT_EQ(_autostartPath(), Autostart()) << c.variable;
    RemoveTree(cwd + "/relative");
    g_unsetenv(c.variable);
  }
  EXPECT_EQ(g_chdir(before), 0);
}

// Whatever sits at an entry's path, the entry is written as a file of its own:
// a link is replaced, never written through, and a folder stays untouched.
TEST_F(DesktopInstallTest, SomethingPlantedAtAnEntryPathIsReplacedNotFollowed) {
  const std::string other = root_ + "/other";
  const std::string folder = root_ + "/folder";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"a link to another file", [&](const std::string& at) { EXPECT_EQ(symlink(other.c_str(), at.c_str()), 0); }},
      {"a dangling link", [&](const std::string& at) { EXPECT_EQ(symlink((root_ + "/none").c_str(), at.c_str()), 0); }},
      {"a link to a folder", [&](const std::string& at) { EXPECT_EQ(symlink(folder.c_str(), at.c_str()), 0); }},
      {"a link to a device", [&](const std::string& at) { EXPECT_EQ(symlink("/dev/null", at.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    RemoveTree(home_);
    g_mkdir_with_parents((home_ + "/.config/autostart").c_str(), 0700);
    g_mkdir_with_parents((home_ + "/.local/share/applications").c_str(), 0700);
    g_mkdir_with_parents(folder.c_str(), 0700);
    ASSERT_TRUE(g_file_set_contents(other.c_str(), "someone else's", -1, nullptr));
    c.plant(Autostart());
    c.plant(Applications());
    Install();
    for (const std::string& entry : {Autostart(), Applications()}) {
      EXPECT_TRUE(g_file_test(entry.c_str(), G_FILE_TEST_IS_REGULAR) && !g_file_test(entry.c_str(), G_FILE_TEST_IS_SYMLINK))
          << c.what << ": " << entry;
      EXPECT_NE(ReadFile(entry).find("[Desktop Entry]"), std::string::npos) << c.what;
    }
    EXPECT_EQ(ReadFile(other), "someone else's") << c.what;
    EXPECT_TRUE(g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) << c.what;
    // The switch turned on again over a link does the same.
    RunUntilDone(_setStartAtLogin(exe_dir_, false));
    c.plant(Autostart());
    RunUntilDone(_setStartAtLogin(exe_dir_, true));
    EXPECT_FALSE(g_file_test(Autostart().c_str(), G_FILE_TEST_IS_SYMLINK)) << c.what;
    EXPECT_EQ(ReadFile(other), "someone else's") << c.what;
  }

  // A folder where the entry goes: the start goes on quietly, the switch
  // reports it, and the folder and what it holds stay.
  RemoveTree(home_);
  g_mkdir_with_parents((Autostart() + "/kept").c_str(), 0700);
  EXPECT_NO_THROW(Install());
  EXPECT_THROW(RunUntilDone(_setStartAtLogin(exe_dir_, true)), AppError);
  EXPECT_THROW(RunUntilDone(_setStartAtLogin(exe_dir_, false)), AppError);
  EXPECT_TRUE(g_file_test((Autostart() + "/kept").c_str(), G_FILE_TEST_IS_DIR));
}

}  // namespace
}  // namespace korvel::app
