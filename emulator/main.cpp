// zephlore-emulator: a local cold-archive service (API gateway and storage
// proxy) for offline work, end-to-end tests and benchmarks.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "server.h"

namespace {

void WriteStdout(const std::string& s) {
  // Straight to the descriptor: the line must reach a pipe reader at once.
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Each connection holds a socket and, while it moves a body, a file or two,
// on top of the store's own files: take as many descriptors as the system
// grants, and say so when that is still short of the connection limit.
void RaiseDescriptorLimit(int64_t max_connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  const uint64_t needed = static_cast<uint64_t>(max_connections) * 3 + 64;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < needed)
    std::fprintf(stderr,
                 "zephlore-emulator: only %llu file descriptors for %lld connections (about %llu wanted); "
                 "connections may fail under load: lower --max-connections or raise the limit\n",
                 static_cast<unsigned long long>(rl.rlim_cur), static_cast<long long>(max_connections),
                 static_cast<unsigned long long>(needed));
}

// A connection is served by a thread of its own: with the system's default
// stack of several MiB, mapping and releasing the stack costs more than
// answering a small request. 1 MiB is plenty for a request's work.
void UseSmallThreadStacks() {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  (void)pthread_attr_setstacksize(&attr, size_t{1} << 20);
  (void)pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

int FailUsage(const std::string& msg) {
  std::fprintf(stderr, "zephlore-emulator: %s\n%s", msg.c_str(), emu::UsageText().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  emu::Options opts;
  if (auto err = emu::ParseOptions(args, opts)) return FailUsage(err.Message());
  if (opts.help) {
    WriteStdout(emu::UsageText());
    return 0;
  }
  std::vector<emu::Account> accounts;
  if (auto err = emu::LoadAccounts(opts, accounts)) return FailUsage(err.Message());
  std::vector<emu::FaultRule> faults;
  if (!opts.faults_file.empty()) {
    std::ifstream in(opts.faults_file, std::ios::binary);
    if (!in) return FailUsage("cannot read fault file " + opts.faults_file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) return FailUsage("fault file " + opts.faults_file + " is not valid JSON");
    if (auto err = emu::ParseFaultRules(doc, faults))
      return FailUsage("fault file " + opts.faults_file + ": " + err.Message());
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  RaiseDescriptorLimit(opts.max_connections);
  UseSmallThreadStacks();

  emu::Context ctx(opts, accounts);
  ctx.faults.Add(faults);
  if (!opts.tls_cert.empty()) {
    if (auto err = emu::TlsContext::Load(opts.tls_cert, opts.tls_key, ctx.tls)) {
      std::fprintf(stderr, "zephlore-emulator: %s\n", err.Message().c_str());
      return 1;
    }
  }
  emu::StoreOptions store_options;
  store_options.sync = !opts.no_fsync;
  if (auto err = ctx.store.Open(opts.data_dir, store_options)) {
    std::fprintf(stderr, "zephlore-emulator: %s\n", err.Message().c_str());
    return 1;
  }
  emu::Server server(ctx);
  std::string api, proxy;
  if (auto err = server.Bind(api, proxy)) {
    std::fprintf(stderr, "zephlore-emulator: %s\n", err.Message().c_str());
    return 1;
  }
  server.Start();
  WriteStdout("zephlore-emulator listening api=" + api + " proxy=" + proxy + "\n");

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "zephlore-emulator: stopping on signal %d\n", sig);
  server.Stop();
  return 0;
}
