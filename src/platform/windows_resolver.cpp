// The system resolver on Windows (Winsock getaddrinfo).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "platform/resolver.h"

namespace platform {

namespace {

// Winsock must be started once per process before its first use.
bool StartWinsock() {
  static std::once_flag once;
  static bool ok = false;
  // Other threads wait here until the first caller is done, so `ok` can be read afterwards without
  // a lock. A failed start is remembered and not tried again.
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

}  // namespace

util::Error ResolveIPv4(const std::string& name, std::vector<std::string>& addrs) {
  addrs.clear();
  if (!StartWinsock()) return util::Error("lookup " + name + ": winsock unavailable");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type keeps getaddrinfo from returning an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) ? "no such host" : gai_strerrorA(rc);
    return util::Error("lookup " + name + ": " + reason);
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    // Drops duplicates and keeps the resolver's order: A, B, A becomes A, B.
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
  }
  freeaddrinfo(res);
  // Reached when the lookup itself succeeded but gave no entry that could be used.
  if (addrs.empty()) return util::Error("lookup " + name + ": no such host");
  return {};
}

}  // namespace platform
