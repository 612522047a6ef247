// The two listeners (API gateway and storage proxy), the per-request frame
// around the handlers (request log, fault rules, control endpoints) and the
// orderly stop.
//
// Each accepted connection gets its own thread (one straight line of reads
// and writes keeps the body streaming simple and fast on loopback). At most
// Options::max_connections are served at once, over both listeners: a
// connection accepted beyond that is answered 503 and closed at once, so idle
// or slow clients cannot take every thread and descriptor. Failures to accept
// are logged at most once a second.
//
// Thread safe: start() and stop() are called from the main thread;
// everything else runs on the listener and connection threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace emu {

class Server {
 public:
  explicit Server(Context& ctx);
  ~Server();

  // Binds both listeners; on success `api_bound` and `proxy_bound` hold the
  // addresses actually bound ("127.0.0.1:PORT").
  util::Error Bind(std::string& api_bound, std::string& proxy_bound);
  // Starts accepting on both listeners.
  void Start();
  // Stops accepting, wakes every blocked connection and waits for the
  // connection threads to end.
  void Stop();

  // Answers one request that arrived on `listener` ("api" or "proxy").
  void OnRequest(const std::string& listener, Exchange& ex);

 private:
  struct Listener;
  void AcceptLoop(Listener& l);
  void Control(Exchange& ex);

  Context& ctx_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::thread> acceptors_;
  std::mutex mu_;
  std::condition_variable idle_;
  int64_t active_ = 0;  // connection threads running; protected by mu_
};

}  // namespace emu
