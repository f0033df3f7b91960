// Stands in for korvel-client and korvel-agent in the runtime's tests. Linked
// or copied under either name; what it does comes from the environment
// variable KORVEL_FAKE_CLIENT or KORVEL_FAKE_AGENT (by the name it was
// started as): one step per line. Asked for -help, it lists the agent's
// newer flags on standard error instead, unless KORVEL_FAKE_OLD_AGENT is set.
//
//   record:PATH    write the arguments, one per line, then "token=" and the
//                  device token, then "pid=" and the process id
//   listen         listen on the port of -http-listen= (and keep it)
//   listen-socks   listen on the port of -listen=
//   out:TEXT       a line on standard output
//   err:TEXT       a line on standard error
//   sleep:MS       pause
//   ignore-term    ignore SIGTERM
//   hold-pipes:MS  leave a child that keeps the output pipes open for MS
//   exit:N         end with status N
//   on-term:TEXT   on SIGTERM, write TEXT as a line on standard error and
//                  end with status 0 (several add lines, in order)
//   wait           sleep until a signal ends the program
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t terminated = 0;
void OnTerm(int) { terminated = 1; }

int PortOf(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args) {
    if (a.rfind(flag, 0) == 0) return std::atoi(a.substr(a.rfind(':') + 1).c_str());
  }
  std::fprintf(stderr, "fake: no %s argument\n", flag.c_str());
  std::exit(70);
}

void Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
    std::fprintf(stderr, "listen tcp 127.0.0.1:%d: bind: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (args.size() == 1 && args[0] == "-help") {
    std::fprintf(stderr, "Usage of %s:\n  -accept-sharing\n    \tconfirm\n", name.c_str());
    if (!std::getenv("KORVEL_FAKE_OLD_AGENT")) {
      std::fprintf(stderr, "  -refuse-addresses string\n    \taddresses\n  -usage-interval duration\n    \tinterval\n");
    }
    return 0;
  }
  const char* steps = std::getenv(name == "korvel-agent" ? "KORVEL_FAKE_AGENT" : "KORVEL_FAKE_CLIENT");
  std::istringstream script(steps ? steps : "wait");
  std::vector<std::string> lastWords;
  for (std::string step; std::getline(script, step);) {
    std::string arg = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
    std::string op = step.substr(0, step.find(':'));
    if (op == "record") {
      std::ofstream out(arg);
      for (const auto& a : args) out << a << "\n";
      const char* token = std::getenv("KORVEL_DEVICE_TOKEN");
      out << "token=" << (token ? token : "(unset)") << "\npid=" << getpid() << "\n";
    } else if (op == "listen") {
      Listen(PortOf(args, "-http-listen="));
    } else if (op == "listen-socks") {
      Listen(PortOf(args, "-listen="));
    } else if (op == "out") {
      std::printf("%s\n", arg.c_str());
      std::fflush(stdout);
    } else if (op == "err") {
      std::fprintf(stderr, "%s\n", arg.c_str());
    } else if (op == "sleep") {
      usleep(static_cast<useconds_t>(std::atoi(arg.c_str())) * 1000);
    } else if (op == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (op == "hold-pipes") {
      if (fork() == 0) {
        signal(SIGTERM, SIG_IGN);
        usleep(static_cast<useconds_t>(std::atoi(arg.c_str())) * 1000);
        _exit(0);
      }
    } else if (op == "exit") {
      return std::atoi(arg.c_str());
    } else if (op == "on-term") {
      lastWords.push_back(arg);
      struct sigaction action {};
      action.sa_handler = OnTerm;
      sigaction(SIGTERM, &action, nullptr);
    } else if (op == "wait") {
      // SIGTERM held back between the check and the wait, so none is missed.
      sigset_t term, before;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      sigprocmask(SIG_BLOCK, &term, &before);
      sigdelset(&before, SIGTERM);
      for (;;) {
        if (terminated) {
          for (const auto& line : lastWords) std::fprintf(stderr, "%s\n", line.c_str());
          return 0;
        }
        sigsuspend(&before);
      }
    }
  }
  return 0;
}
