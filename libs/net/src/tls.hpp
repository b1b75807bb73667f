// TLS 1.3 for QUIC with the node keys as identities: each endpoint presents a self-signed X.509
// certificate made at start from its Ed25519 key, and both sides read the other's key out of the
// certificate it presented (the handshake proves possession of the matching private key).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <span>
#include <string>

#include "zolva/base/error.hpp"
#include "zolva/net/key.hpp"

namespace zolva::net::detail {

class TlsContext {
 public:
  // `verify` runs during every handshake once the peer's certificate has arrived; a non-zero
  // return aborts the handshake.
  static base::Result<std::shared_ptr<TlsContext>> create(const SecretKey& key,
                                                          gnutls_certificate_verify_function* verify);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session for one connection; `ptr` is handed to the QUIC crypto helper (its conn_ref).
  base::Result<gnutls_session_t> new_session(bool server, std::span<const std::string> alpns,
                                             void* ptr) const;

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The Ed25519 key in the certificate the peer presented in `session`.
base::Result<PublicKey> peer_public_key(gnutls_session_t session);

// The protocol identifier both sides agreed on, or empty.
std::string selected_alpn(gnutls_session_t session);

}  // namespace zolva::net::detail
