// The runtime at the head of KorvelProxy's application image.
//
// The image is this ELF program with a SquashFS file system appended; the
// file system starts where the ELF file ends, at the end of its section
// header table. At run time the program mounts that file system read-only
// with squashfuse on a private temporary folder, runs the AppRun inside it
// with its own arguments, and unmounts and removes the folder when AppRun
// ends, passing AppRun's exit status on.
//
//   KorvelProxy-<version>-x86_64.AppImage [ARGS...]      run the app
//   ... --appimage-extract [PATH...]   unpack into ./squashfs-root
//   ... --appimage-offset              print where the file system starts
//   ... --appimage-help
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char kNeedsFuse[] = "KorvelProxy needs FUSE to run from its image: install fuse3 and squashfuse";
static const char kMountPrefix[] = ".mount_KorvelProxy-";
// squashfuse has this long to show the mounted file system.
static const int kMountTimeoutMs = 20000;
// ...and this long to leave once told to.
static const int kUnmountTimeoutMs = 5000;
static const int kPollMs = 5;

// Signals that end the app: passed on to AppRun, and never allowed to end
// the runtime before it has unmounted.
static const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

static void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("KorvelProxy: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

// The running image's own absolute path, symbolic links resolved.
static int self_path(char* out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0 || (size_t)n >= size - 1) return -1;
  out[n] = '\0';
  return 0;
}

static int read_at(int fd, void* buffer, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, (char*)buffer + done, size - done, at + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

// Where the appended file system starts: the end of the section header
// table, which the linker and strip put last in the ELF file. With
// need_filesystem, a SquashFS must start there.
static int filesystem_offset(const char* image, int need_filesystem, uint64_t* offset) {
  int fd = open(image, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot open %s: %s", image, strerror(errno));
    return -1;
  }
  struct stat st;
  unsigned char ident[EI_NIDENT];
  uint64_t end = 0;
  int ok = fstat(fd, &st) == 0 && read_at(fd, ident, sizeof ident, 0) == 0 && memcmp(ident, ELFMAG, SELFMAG) == 0;
  if (ok && ident[EI_CLASS] == ELFCLASS64) {
    Elf64_Ehdr h;
    ok = read_at(fd, &h, sizeof h, 0) == 0;
    end = (uint64_t)h.e_shoff + (uint64_t)h.e_shentsize * h.e_shnum;
  } else if (ok && ident[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr h;
    ok = read_at(fd, &h, sizeof h, 0) == 0;
    end = (uint64_t)h.e_shoff + (uint64_t)h.e_shentsize * h.e_shnum;
  } else {
    ok = 0;
  }
  if (!ok || ident[EI_DATA] != ELFDATA2LSB || end > (uint64_t)st.st_size) {
    fail("%s is not a readable ELF file", image);
    close(fd);
    return -1;
  }
  if (need_filesystem) {
    char magic[4];
    if (end + sizeof magic > (uint64_t)st.st_size || read_at(fd, magic, sizeof magic, (off_t)end) != 0 ||
        memcmp(magic, "hsqs", sizeof magic) != 0) {
      fail("%s is damaged: it holds no file system at offset %llu", image, (unsigned long long)end);
      close(fd);
      return -1;
    }
  }
  close(fd);
  *offset = end;
  return 0;
}

// The program's path when an executable of that name is on PATH, else NULL.
static const char* find_program(const char* name, char* out, size_t size) {
  const char* path = getenv("PATH");
  if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
  while (*path) {
    const char* colon = strchr(path, ':');
    size_t length = colon ? (size_t)(colon - path) : strlen(path);
    if (length > 0 && path[0] == '/' && length + strlen(name) + 2 <= size) {
      snprintf(out, size, "%.*s/%s", (int)length, path, name);
      struct stat st;
      if (stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0) return out;
    }
    path += length + (colon ? 1 : 0);
  }
  return NULL;
}

static void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int is_mounted(const char* dir) {
  char parent[PATH_MAX];
  snprintf(parent, sizeof parent, "%s/..", dir);
  struct stat a, b;
  return stat(dir, &a) == 0 && stat(parent, &b) == 0 && a.st_dev != b.st_dev;
}

// Starts program with the signal mask restored. A file-system child gets a
// process group of its own and is told to stop when the runtime dies.
static pid_t spawn(const char* program, char* const argv[], const sigset_t* restore, int file_system) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (file_system) {
    // A Ctrl-C meant for the app must not unmount the files it runs from;
    // a runtime killed outright must not leave the mount behind.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
  }
  sigprocmask(SIG_SETMASK, restore, NULL);
  execv(program, argv);
  fprintf(stderr, "KorvelProxy: cannot run %s: %s\n", program, strerror(errno));
  _exit(127);
}

// Waits up to timeout_ms for the child; its wait status, or -1 if it runs on.
static int wait_bounded(pid_t pid, int timeout_ms) {
  for (int waited = 0;; waited += kPollMs) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (waited >= timeout_ms) return -1;
    sleep_ms(kPollMs);
  }
}

struct mount_state {
  char dir[PATH_MAX];
  pid_t fuse;
};

// Ends squashfuse, which unmounts on SIGTERM, and removes the mount point.
static void unmount(struct mount_state* m) {
  if (m->fuse > 0) {
    kill(m->fuse, SIGTERM);
    if (wait_bounded(m->fuse, kUnmountTimeoutMs) == -1) {
      kill(m->fuse, SIGKILL);
      waitpid(m->fuse, NULL, 0);
    }
    m->fuse = 0;
  }
  // squashfuse killed before it could unmount leaves a dead mount behind.
  if (is_mounted(m->dir) && umount2(m->dir, MNT_DETACH) != 0) {
    char fusermount[PATH_MAX];
    const char* program = find_program("fusermount3", fusermount, sizeof fusermount);
    if (!program) program = find_program("fusermount", fusermount, sizeof fusermount);
    if (program) {
      char* argv[] = {(char*)program, "-u", "-z", "-q", m->dir, NULL};
      sigset_t none;
      sigemptyset(&none);
      pid_t pid = spawn(program, argv, &none, 0);
      if (pid > 0) waitpid(pid, NULL, 0);
    }
  }
  if (rmdir(m->dir) != 0 && errno != ENOENT) fail("cannot remove %s: %s", m->dir, strerror(errno));
}

static int is_forwarded(int signal_number) {
  for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
    if (kForwarded[i] == signal_number) return 1;
  }
  return 0;
}

// Ends the runtime by the signal s, as the child was ended (a signal that
// dumps core is reported by the exit status instead).
static int end_by_signal(int s) {
  if (is_forwarded(s) || s == SIGKILL || s == SIGPIPE) {
    signal(s, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, s);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(s);
  }
  return 128 + s;
}

// The runtime's exit status for the child's wait status.
static int pass_on(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return end_by_signal(WTERMSIG(status));
  return 1;
}

// Mounts the image's file system on a fresh private folder. A signal of
// kForwarded arriving meanwhile stops the attempt: *stopped_by is set.
static int mount_image(const char* image, uint64_t offset, const sigset_t* waited, const sigset_t* restore,
                       struct mount_state* m, int* stopped_by) {
  char squashfuse[PATH_MAX];
  char fusermount[PATH_MAX];
  // Without root, libfuse mounts through the set-user-id fusermount3.
  int can_mount = geteuid() == 0 || find_program("fusermount3", fusermount, sizeof fusermount) ||
                  find_program("fusermount", fusermount, sizeof fusermount);
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !can_mount ||
      !find_program("squashfuse", squashfuse, sizeof squashfuse)) {
    fprintf(stderr, "%s\nWithout FUSE, unpack it with \"%s --appimage-extract\" and run squashfs-root/AppRun.\n",
            kNeedsFuse, image);
    return -1;
  }
  const char* tmp = getenv("TMPDIR");
  if (!tmp || tmp[0] != '/') tmp = "/tmp";
  int length = snprintf(m->dir, sizeof m->dir, "%s/%sXXXXXX", tmp, kMountPrefix);
  if (length < 0 || (size_t)length >= sizeof m->dir) {
    fail("TMPDIR is too long: %s", tmp);
    return -1;
  }
  if (!mkdtemp(m->dir)) {
    fail("cannot make a mount point in %s: %s", tmp, strerror(errno));
    return -1;
  }
  char options[64];
  snprintf(options, sizeof options, "ro,offset=%llu", (unsigned long long)offset);
  char* argv[] = {squashfuse, "-f", "-o", options, (char*)image, m->dir, NULL};
  m->fuse = spawn(squashfuse, argv, restore, 1);
  if (m->fuse < 0) {
    fail("cannot start squashfuse: %s", strerror(errno));
    m->fuse = 0;
    unmount(m);
    return -1;
  }
  struct timespec poll = {0, kPollMs * 1000000L};
  for (int elapsed = 0; !is_mounted(m->dir); elapsed += kPollMs) {
    int status = 0;
    if (waitpid(m->fuse, &status, WNOHANG) == m->fuse) {
      m->fuse = 0;
      fail("squashfuse could not mount the image (%s %d); %s", WIFEXITED(status) ? "status" : "signal",
           WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), kNeedsFuse);
      unmount(m);
      return -1;
    }
    if (elapsed >= kMountTimeoutMs) {
      fail("squashfuse did not mount the image within %d s", kMountTimeoutMs / 1000);
      unmount(m);
      return -1;
    }
    siginfo_t info;
    int s = sigtimedwait(waited, &info, &poll);
    if (s > 0 && is_forwarded(s)) {
      *stopped_by = s;
      unmount(m);
      return -1;
    }
  }
  return 0;
}

static int run(const char* image, int argc, char** argv) {
  uint64_t offset = 0;
  if (filesystem_offset(image, 1, &offset) != 0) return 1;

  // Signals are taken one at a time below instead of by handlers, and held
  // from here on: none may end the runtime with the image still mounted.
  sigset_t waited, restore;
  sigemptyset(&waited);
  for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) sigaddset(&waited, kForwarded[i]);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, &restore);

  struct mount_state m = {{0}, 0};
  int stopped_by = 0;
  if (mount_image(image, offset, &waited, &restore, &m, &stopped_by) != 0) {
    if (stopped_by) return end_by_signal(stopped_by);
    return 1;
  }

  char app_run[PATH_MAX + 8];
  snprintf(app_run, sizeof app_run, "%s/AppRun", m.dir);
  if (access(app_run, X_OK) != 0) {
    fail("%s holds no AppRun", image);
    unmount(&m);
    return 1;
  }
  char cwd[PATH_MAX];
  setenv("APPIMAGE", image, 1);
  setenv("APPDIR", m.dir, 1);
  setenv("ARGV0", argc > 0 && argv[0] ? argv[0] : image, 1);
  if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);
  // argv[0] is AppRun's path, the rest the image's arguments.
  char* none[] = {NULL, NULL};
  char** app_argv = argc > 0 ? argv : none;
  char* first = app_argv[0];
  app_argv[0] = app_run;
  pid_t app = spawn(app_run, app_argv, &restore, 0);
  app_argv[0] = first;
  if (app < 0) {
    fail("cannot start %s: %s", app_run, strerror(errno));
    unmount(&m);
    return 1;
  }

  int status = 0;
  for (;;) {
    siginfo_t info;
    int s = sigwaitinfo(&waited, &info);
    if (s < 0) continue;
    if (s == SIGCHLD) {
      int st = 0;
      if (waitpid(app, &st, WNOHANG) == app) {
        status = st;
        break;
      }
      // squashfuse ending early leaves the app without its files; the app
      // finds out on its own.
      if (m.fuse > 0 && waitpid(m.fuse, NULL, WNOHANG) == m.fuse) m.fuse = 0;
      continue;
    }
    // A terminal's signal reached the app's whole process group already.
    if (info.si_code != SI_KERNEL) kill(app, s);
  }
  unmount(&m);
  return pass_on(status);
}

// Unpacks into ./squashfs-root (only the given paths, if any): with
// unsquashfs where it is installed, else by copying out of a mount.
static int extract(const char* image, int count, char** paths) {
  uint64_t offset = 0;
  if (filesystem_offset(image, 1, &offset) != 0) return 1;
  char program[PATH_MAX];
  char offset_text[32];
  snprintf(offset_text, sizeof offset_text, "%llu", (unsigned long long)offset);
  sigset_t none;
  sigemptyset(&none);
  if (find_program("unsquashfs", program, sizeof program)) {
    char** argv = calloc((size_t)count + 10, sizeof *argv);
    if (!argv) return 1;
    int n = 0;
    argv[n++] = program;
    argv[n++] = "-f";
    argv[n++] = "-q";
    argv[n++] = "-no-progress";
    argv[n++] = "-o";
    argv[n++] = offset_text;
    argv[n++] = "-d";
    argv[n++] = "squashfs-root";
    argv[n++] = (char*)image;
    for (int i = 0; i < count; ++i) argv[n++] = paths[i];
    argv[n] = NULL;
    pid_t pid = spawn(program, argv, &none, 0);
    free(argv);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("unsquashfs could not unpack the image");
      return 1;
    }
    return 0;
  }
  if (count > 0) {
    fail("unpacking single paths needs unsquashfs: install squashfs-tools");
    return 1;
  }
  sigset_t waited, restore;
  sigemptyset(&waited);
  for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) sigaddset(&waited, kForwarded[i]);
  sigprocmask(SIG_BLOCK, &waited, &restore);
  struct mount_state m = {{0}, 0};
  int stopped_by = 0;
  if (mount_image(image, offset, &waited, &restore, &m, &stopped_by) != 0) {
    if (stopped_by) return end_by_signal(stopped_by);
    fail("install squashfs-tools to unpack it without FUSE");
    return 1;
  }
  char source[PATH_MAX + 4];
  snprintf(source, sizeof source, "%s/.", m.dir);
  int status = 1;
  if (mkdir("squashfs-root", 0755) == 0 || errno == EEXIST) {
    char* argv[] = {"/bin/cp", "-R", "-P", "-f", "--preserve=mode,timestamps,links", source, "squashfs-root", NULL};
    pid_t pid = spawn(argv[0], argv, &restore, 0);
    if (pid > 0) waitpid(pid, &status, 0);
  }
  unmount(&m);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("could not copy the image's files into squashfs-root");
    return 1;
  }
  return 0;
}

static void usage(FILE* out) {
  fputs(
      "Options of KorvelProxy's image (all other arguments go to the app):\n"
      "  --appimage-extract [PATH...]  unpack the image (or the given paths) into ./squashfs-root\n"
      "  --appimage-offset             print the offset of the image's file system\n"
      "  --appimage-help               print this text\n",
      out);
}

int main(int argc, char** argv) {
  char image[PATH_MAX];
  if (self_path(image, sizeof image) != 0) {
    fail("cannot find its own file through /proc/self/exe: %s", strerror(errno));
    return 1;
  }
  if (argc >= 2 && strncmp(argv[1], "--appimage-", 11) == 0) {
    const char* option = argv[1];
    if (strcmp(option, "--appimage-extract") == 0) return extract(image, argc - 2, argv + 2);
    if (strcmp(option, "--appimage-offset") == 0 && argc == 2) {
      uint64_t offset = 0;
      if (filesystem_offset(image, 0, &offset) != 0) return 1;
      printf("%llu\n", (unsigned long long)offset);
      return 0;
    }
    if (strcmp(option, "--appimage-help") == 0 && argc == 2) {
      usage(stdout);
      return 0;
    }
    fail("unknown option %s", option);
    usage(stderr);
    return 2;
  }
  return run(image, argc, argv);
}
