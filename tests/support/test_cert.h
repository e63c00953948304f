// A self-signed certificate for "localhost" and 127.0.0.1, written as PEM files, for TLS tests.
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Paths of the two PEM files that makeTestCert writes into the folder it is given.
struct TestCert {
  std::filesystem::path cert, key;
};

// Writes cert.pem and key.pem into dir.
inline TestCert makeTestCert(const std::filesystem::path& dir) {
  TestCert out{dir / "cert.pem", dir / "key.pem"};
  // One P-256 EC key serves as both the certificate's public key and its signing key.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // Version value 2 means X.509 v3, which the subjectAltName extension added below requires.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one hour before now to 24 hours after, so it is already valid when a test starts.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(out.cert.string().c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(out.key.string().c_str(), "wb");
  // The key is written with no cipher and no passphrase, so a server loads it without a prompt.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return out;
}

// Makes a server context pick "http/1.1" when a client offers it.
inline void acceptHttp11(SSL_CTX* ctx) {
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        // The server's list is in ALPN wire form: a length byte (8), then "http/1.1", 9 bytes in
        // all. With no match, NOACK sends no ALPN answer instead of failing the handshake.
        return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen,
                                     reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9, in, inlen) ==
                       OPENSSL_NPN_NEGOTIATED
                   ? SSL_TLSEXT_ERR_OK
                   : SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
}
