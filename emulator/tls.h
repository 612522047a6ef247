// The TLS side of the listeners (--tls-cert, --tls-key): the server context
// every connection's TLS session is made from.
//
// The context is loaded once at start-up, through Boost.Asio's ssl::context
// (OpenSSL), and only read afterwards: sessions are made from it by many
// connection threads at once, which OpenSSL allows.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

struct ssl_ctx_st;

namespace emu {

class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Loads the PEM certificate chain `cert_file` and the PEM private key
  // `key_file`: TLS 1.2 and 1.3, any server name the client asks for (one
  // certificate serves them all). Fails with a message naming the file and
  // OpenSSL's reason: a file that cannot be read, holds no certificate or no
  // key, or a key that does not belong to the certificate.
  static util::Error Load(const std::string& cert_file, const std::string& key_file, std::unique_ptr<TlsContext>& out);

  ssl_ctx_st* Native() const;

 private:
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
