#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <fstream>

namespace emu {

namespace ssl = boost::asio::ssl;

struct TlsContext::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

ssl_ctx_st* TlsContext::Native() const { return impl_->ctx.native_handle(); }

namespace {

// OpenSSL's reason for the last failure, or `fallback` when it left none.
std::string OpensslReason(const boost::system::error_code& ec, const std::string& fallback) {
  std::string why = ec ? ec.message() : "";
  if (why.empty()) {
    unsigned long e = ERR_get_error();
    if (e != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      why = buf;
    }
  }
  return why.empty() ? fallback : why;
}

}  // namespace

util::Error TlsContext::Load(const std::string& cert_file, const std::string& key_file,
                             std::unique_ptr<TlsContext>& out) {
  // A file that cannot be opened is said as such: OpenSSL's own text for it
  // ("system lib") says less.
  for (const std::string* f : {&cert_file, &key_file}) {
    std::ifstream in(*f, std::ios::binary);
    if (!in) return util::Error("cannot read TLS file " + *f);
  }
  auto impl = std::make_unique<Impl>();
  ssl::context& ctx = impl->ctx;
  SSL_CTX* native = ctx.native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return util::Error("cannot set up TLS: " + OpensslReason({}, "minimum version refused"));
  // Session tickets would let a client resume without a full handshake;
  // harmless, and what a real service offers, so they stay on. A client
  // that closes without close_notify has still sent every request byte it
  // meant to: its end of stream is the same as over plain TCP.
  SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A write may hand over part of the bytes (as send(2) does), and the rest
  // comes from another address when it is retried.
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) return util::Error("cannot use TLS certificate " + cert_file + ": " + OpensslReason(ec, "no certificate"));
  ctx.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return util::Error("cannot use TLS private key " + key_file + ": " + OpensslReason(ec, "no key"));
  ERR_clear_error();
  if (SSL_CTX_check_private_key(native) != 1)
    return util::Error("TLS private key " + key_file + " does not belong to the certificate " + cert_file + ": " +
                       OpensslReason({}, "key mismatch"));
  out.reset(new TlsContext(std::move(impl)));
  return {};
}

}  // namespace emu
