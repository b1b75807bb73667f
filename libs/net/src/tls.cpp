/*
 * Builds the TLS side of a QUIC endpoint whose identity is its Ed25519 node key. Creating a
 * context turns the secret key into a GnuTLS key, signs a certificate with it and stores both in
 * one credentials object. Every session made from that context borrows those credentials, so the
 * context has to outlive its sessions. After the peer's certificate has arrived, the two free
 * functions read the peer's key and the agreed protocol back out of a session. GnuTLS handles are
 * released by hand on each error path.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <ctime>
#include <vector>

namespace zolva::net::detail {
namespace {

// Everything is removed before the wanted items are added, so a handshake can settle only on TLS
// 1.3, an Ed25519 signature and an X25519 exchange. Compatibility mode is off because QUIC forbids
// it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:+GROUP-X25519:%DISABLE_TLS13_COMPAT_MODE";

base::Error tls_error(const char* what, int rv) {
  return base::Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

// GnuTLS 3.7 mishandles raw Ed25519 import; a PKCS#8 wrapping of the seed imports correctly and
// lets GnuTLS derive the public key itself.
base::Result<gnutls_privkey_t> import_key(const SecretKey& key) {
  std::array<std::uint8_t, 48> der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The fixed prefix fills bytes 0 to 15 and the seed goes in from 16, which leaves room for
  // exactly 32 bytes of the 48.
  std::copy(key.seed().begin(), key.seed().end(), der.begin() + 16);
  gnutls_privkey_t priv = nullptr;
  gnutls_privkey_init(&priv);
  gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
  int rv = gnutls_privkey_import_x509_raw(priv, &d, GNUTLS_X509_FMT_DER, nullptr, 0);
  // Wiped before the result is looked at, so the stack copy of the seed is gone on success and
  // failure alike.
  sodium_memzero(der.data(), der.size());
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return base::fail(tls_error("importing the node key", rv));
  }
  // The caller now owns the handle and must free it or pass it on.
  return priv;
}

}  // namespace

base::Result<std::shared_ptr<TlsContext>> TlsContext::create(
    const SecretKey& key, gnutls_certificate_verify_function* verify) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ZOLVA_TRY(gnutls_privkey_t priv, import_key(key));

  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_init(&pub);
  gnutls_x509_crt_init(&crt);
  // Leaves out the private key on purpose: the certificate and public key are finished with once
  // the pcert exists, but the private key still has to go into the credentials.
  auto cleanup = [&] {
    if (pub) gnutls_pubkey_deinit(pub);
    if (crt) gnutls_x509_crt_deinit(crt);
  };
  int rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  std::array<std::uint8_t, 16> serial;
  randombytes_buf(serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive serial number
  std::string cn = "CN=" + key.public_key().to_hex();
  auto now = std::time(nullptr);
  // From here the first failure sticks in rv and skips every later step, so one check after the
  // chain covers them all. Signing comes after all the setters because the signature covers the
  // fields they fill in.
  if (rv >= 0) rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  // Backdated by a day, so a peer whose clock runs up to 24 hours behind doesn't see a certificate
  // from the future.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 20LL * 365 * 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn(crt, cn.c_str(), nullptr);
  // Issuer and subject are the same name, and the certificate is passed as its own issuer when
  // signing: it is self-signed.
  if (rv >= 0) rv = gnutls_x509_crt_set_issuer_dn(crt, cn.c_str(), nullptr);
  if (rv >= 0) rv = gnutls_x509_crt_set_pubkey(crt, pub);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  if (rv >= 0) rv = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0);
  gnutls_pcert_st pcert{};
  if (rv >= 0) rv = gnutls_pcert_import_x509(&pcert, crt, 0);
  if (rv < 0) {
    cleanup();
    gnutls_privkey_deinit(priv);
    return base::fail(tls_error("making the node certificate", rv));
  }
  cleanup();

  // ctx owns the credentials from here on, so the error return below leaves freeing them to the
  // destructor.
  gnutls_certificate_allocate_credentials(&ctx->cred_);
  // The credentials take over the certificate and the key.
  rv = gnutls_certificate_set_key(ctx->cred_, nullptr, 0, &pcert, 1, priv);
  if (rv < 0) {
    // Ownership passes only on success, so after a failure both are still ours to free.
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return base::fail(tls_error("loading the node certificate", rv));
  }
  gnutls_certificate_set_verify_function(ctx->cred_, verify);
  return ctx;
}

TlsContext::~TlsContext() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

base::Result<gnutls_session_t> TlsContext::new_session(bool server,
                                                       std::span<const std::string> alpns,
                                                       void* ptr) const {
  gnutls_session_t s = nullptr;
  // QUIC carries no EndOfEarlyData message, so GnuTLS must neither send nor expect one.
  unsigned flags = GNUTLS_NO_END_OF_EARLY_DATA;
  flags |= server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return base::fail(tls_error("starting TLS", rv));
  // These helpers return 0 on success, unlike the GnuTLS calls around them, where only negative
  // values are errors.
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) {
    gnutls_deinit(s);
    return base::fail("starting TLS: QUIC hooks refused");
  }
  rv = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rv >= 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
  // Without this a server would not ask for a certificate, and the client would have no key to be
  // known by.
  if (rv >= 0 && server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  if (rv >= 0 && !alpns.empty()) {
    // The entries point into the caller's strings, which need to live only until the call below
    // returns. With the mandatory flag, a handshake that finds no common protocol fails instead of
    // going on without one.
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
  }
  if (rv < 0) {
    gnutls_deinit(s);
    return base::fail(tls_error("configuring TLS", rv));
  }
  // The session keeps the bare pointer, so what it points to must stay valid while the session is
  // in use.
  gnutls_session_set_ptr(s, ptr);
  return s;
}

base::Result<PublicKey> peer_public_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return base::fail("peer presented no X.509 certificate");
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return base::fail("peer presented no certificate");
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_init(&crt);
  gnutls_pubkey_init(&pub);
  // Starts out as a failure, so any step that fails below simply falls through to the shared
  // release of both handles.
  base::Result<PublicKey> out = base::fail("peer certificate unreadable");
  // Only the first certificate, the peer's own, is read; any further ones in the list are ignored.
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_import_x509(pub, crt, 0) >= 0) {
    if (gnutls_pubkey_get_pk_algorithm(pub, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
      out = base::fail("peer certificate does not hold an Ed25519 key");
    } else {
      gnutls_ecc_curve_t curve;
      gnutls_datum_t x{}, y{};
      // For Ed25519 GnuTLS puts the raw key in x and leaves y empty; freeing the empty y does
      // nothing.
      if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0) {
        out = PublicKey::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
        gnutls_free(x.data);
        gnutls_free(y.data);
      }
    }
  }
  gnutls_pubkey_deinit(pub);
  gnutls_x509_crt_deinit(crt);
  return out;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t d{};
  // An error here also covers the case that no protocol was negotiated, which the caller sees as
  // an empty string.
  if (gnutls_alpn_get_selected_protocol(session, &d) < 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace zolva::net::detail
