#include "util/exit_hooks.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace util {
namespace {

struct Registry {
  // Held while the hooks run, so that a hook is never removed (and what it
  // refers to never destroyed) in the middle of its run.
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> hooks;  // protected by mu
  uint64_t next_id = 0;                             // protected by mu
  bool started = false;                             // protected by mu
};

Registry& Hooks() {
  static Registry* r = new Registry;  // never destroyed: usable until exit
  return *r;
}

}  // namespace

ExitHook::ExitHook(std::function<void()> fn) {
  Registry& r = Hooks();
  std::lock_guard<std::mutex> lock(r.mu);
  id_ = ++r.next_id;
  if (!r.started) r.hooks.emplace(id_, std::move(fn));
}

ExitHook::~ExitHook() {
  Registry& r = Hooks();
  std::lock_guard<std::mutex> lock(r.mu);
  r.hooks.erase(id_);
}

bool RunExitHooks(std::chrono::milliseconds budget) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  {
    Registry& r = Hooks();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.started) return true;
    r.started = true;
  }
  // The runner may outlive this call (a hook that hangs); everything it uses
  // is either the never-destroyed registry or shared with it.
  std::thread([done] {
    Registry& r = Hooks();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      for (auto& [id, fn] : r.hooks) fn();
      r.hooks.clear();
    }
    std::lock_guard<std::mutex> lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(done->mu);
  return done->cv.wait_for(lock, budget, [&done] { return done->done; });
}

}  // namespace util
