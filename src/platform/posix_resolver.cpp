// The system resolver on POSIX systems (getaddrinfo).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/resolver.h"

namespace platform {

util::Error ResolveIPv4(const std::string& name, std::vector<std::string>& addrs) {
  addrs.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      reason = "no such host";
    } else if (rc == EAI_SYSTEM) {
      // errno carries the reason only for EAI_SYSTEM; the other codes have their own texts.
      reason = std::strerror(errno);
    } else {
      reason = gai_strerror(rc);
    }
    return util::Error("lookup " + name + ": " + reason);
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    // Repeats are dropped and the resolver's order is kept: A, B, A gives A, B.
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
  }
  freeaddrinfo(res);
  // Success therefore means at least one address; an empty list gets the same text as an unknown
  // name.
  if (addrs.empty()) return util::Error("lookup " + name + ": no such host");
  return {};
}

}  // namespace platform
