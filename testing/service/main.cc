// nimbrel-testservice: the local stand-in of the web service as a program.
//
//   nimbrel-testservice [--port N] [--host ADDRESS] [--data DIR]
//
// Prints "listening on <base URL>" once it accepts connections, then one
// line "code for <address>: <code>" for every e-mailed login code, so a
// person can sign in by hand:
//
//   curl -F email=me@example.com http://127.0.0.1:8080/api/v1/auth/requestemail
//   curl -F email=me@example.com -F token=123456 http://127.0.0.1:8080/api/v1/auth/requesttoken
//
// Runs until SIGINT or SIGTERM. With --data the accounts, their tasks and
// files and the signed-in sessions are kept in DIR and found there again by
// the next start (make run keeps them in build/run/testservice); without it
// everything lives in a temporary folder that is removed at exit.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "testservice/testservice.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: nimbrel-testservice [--port N] [--host ADDRESS] [--data DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::testservice::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return Usage();
      opt.port = static_cast<int>(p);
    } else if (a == "--host") {
      opt.host = argv[++i];
    } else if (a == "--data") {
      opt.dataDir = argv[++i];
      opt.keep = true;
    } else {
      return Usage();
    }
  }

  static std::mutex outMu;
  opt.onCode = [](const std::string& email, const std::string& code) {
    std::lock_guard<std::mutex> l(outMu);
    std::printf("code for %s: %s\n", email.c_str(), code.c_str());
    std::fflush(stdout);
  };

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  nimbrel::testservice::Service svc(opt);
  if (auto err = svc.Start()) {
    std::fprintf(stderr, "nimbrel-testservice: %s\n", err.text().c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> l(outMu);
    std::printf("listening on %s\n", svc.BaseURL().c_str());
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  svc.Stop();
  return 0;
}
