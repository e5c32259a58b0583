/*
 * Builds a development certificate authority and server certificates with OpenSSL and keeps them
 * as PEM files in one directory. CertAuthority holds only the PEM text of its certificate and key:
 * Create generates a self-signed P-256 CA, Load only checks that given PEM parses, and Issue
 * parses that PEM again on each call to sign a freshly generated leaf key. EnsurePKI returns the
 * four file paths at once when all exist; otherwise it creates a new CA and one leaf with default
 * options and writes all four files.
 */
#include "tools/devserver/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "base/fs.h"
#include "statefile/statefile.h"

namespace tavrin::devserver {
namespace {

// One deleter with an overload per OpenSSL type, so Ptr<T> calls the matching free function for
// whichever of these five types it owns.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Reports only the oldest queued OpenSSL error, then clears the whole queue so a later failure
// does not pick up stale entries; with nothing queued the message is just `what`.
Error sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(what + (e != 0 ? std::string(": ") + buf : std::string()));
}

// The returned pointer is into the BIO's own buffer, so the string has to be copied out before the
// BIO is freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> keyToPEM(EVP_PKEY* key) {
  Ptr<BIO> b(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments write the private key unencrypted.
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(sslError("write key"));
  }
  return bioText(b.get());
}

Result<std::string> certToPEM(X509* cert) {
  Ptr<BIO> b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) return Fail(sslError("write certificate"));
  return bioText(b.get());
}

Result<Ptr<EVP_PKEY>> newKey() {
  Ptr<EVP_PKEY> k(EVP_EC_gen("P-256"));
  if (!k) return Fail(sslError("generate key"));
  return k;
}

// With no config database, `value` is parsed as a plain extension string; `issuer` is where
// identifier extensions such as the authority key identifier take their key from, and the
// extension is appended last.
Status addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Fail(sslError("certificate extension"));
  return Ok();
}

// Leaves the issuer name, extensions and signature to the caller. Version 2 means X.509 v3, the
// serial is 120 random bits, and both validity offsets are seconds relative to now.
Result<Ptr<X509>> newCert(EVP_PKEY* subjectKey, const std::string& cn, long notBefore,
                          long notAfter) {
  Ptr<X509> cert(X509_new());
  if (!cert) return Fail(sslError("new certificate"));
  X509_set_version(cert.get(), 2);
  Ptr<BIGNUM> serial(BN_new());
  BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tavrin development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

Result<Ptr<EVP_PKEY>> readKey(const std::string& pem) {
  Ptr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<EVP_PKEY> k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return Fail(sslError("read key"));
  return k;
}

Result<Ptr<X509>> readCert(const std::string& pem) {
  Ptr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<X509> c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return Fail(sslError("read certificate"));
  return c;
}

}  // namespace

Result<CertAuthority> CertAuthority::Create(const std::string& commonName) {
  auto key = newKey();
  if (!key) return Fail(key.error());
  // Valid from one hour before now until 10*365*24*3600 = 315,360,000 seconds after.
  auto cert = newCert(key->get(), commonName, -3600, 10L * 365 * 24 * 3600);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  // Self-signed: issuer name equals subject, and addExt gets the certificate as its own issuer.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Status s = addExt(c, c, nid, value); !s) return Fail(s.error());
  }
  if (X509_sign(c, key->get(), EVP_sha256()) == 0) return Fail(sslError("sign CA"));
  CertAuthority ca;
  auto certPEM = certToPEM(c);
  auto keyPEM = keyToPEM(key->get());
  if (!certPEM) return Fail(certPEM.error());
  if (!keyPEM) return Fail(keyPEM.error());
  // Only the PEM text is kept; Issue parses it again each time it is used.
  ca.pem_ = {*certPEM, *keyPEM};
  return ca;
}

Result<CertAuthority> CertAuthority::Load(const KeyAndCert& pem) {
  auto key = readKey(pem.keyPEM);
  if (!key) return Fail(key.error());
  auto cert = readCert(pem.certPEM);
  if (!cert) return Fail(cert.error());
  CertAuthority ca;
  ca.pem_ = pem;
  return ca;
}

Result<KeyAndCert> CertAuthority::Issue(const LeafOptions& opts) const {
  auto caKey = readKey(pem_.keyPEM);
  if (!caKey) return Fail(caKey.error());
  auto caCert = readCert(pem_.certPEM);
  if (!caCert) return Fail(caCert.error());
  auto key = newKey();
  if (!key) return Fail(key.error());
  auto cert = newCert(key->get(), opts.commonName, opts.notBeforeOffset, opts.notAfterOffset);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  X509_set_issuer_name(c, X509_get_subject_name(caCert->get()));
  std::string san;
  for (const auto& d : opts.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : opts.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  // "keyid:always" makes the extension fail unless the CA certificate carries a subject key
  // identifier, which Create adds.
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    if (Status s = addExt(c, caCert->get(), nid, value); !s) return Fail(s.error());
  }
  if (X509_sign(c, caKey->get(), EVP_sha256()) == 0) return Fail(sslError("sign certificate"));
  auto certPEM = certToPEM(c);
  auto keyPEM = keyToPEM(key->get());
  if (!certPEM) return Fail(certPEM.error());
  if (!keyPEM) return Fail(keyPEM.error());
  return KeyAndCert{*certPEM, *keyPEM};
}

// Only the existence of the files is checked, not their contents. If any one of the four is
// missing, a new CA and leaf are made and all four files are rewritten.
Result<PKIFiles> EnsurePKI(const std::string& dir) {
  if (Status s = fs::MkdirAll(dir, 0700); !s) return Fail(s.error());
  PKIFiles f{fs::Join(dir, "ca.pem"), fs::Join(dir, "ca-key.pem"), fs::Join(dir, "server.pem"),
             fs::Join(dir, "server-key.pem")};
  struct stat st{};
  if (stat(f.caFile.c_str(), &st) == 0 && stat(f.caKeyFile.c_str(), &st) == 0 &&
      stat(f.certFile.c_str(), &st) == 0 && stat(f.keyFile.c_str(), &st) == 0) {
    return f;
  }
  auto ca = CertAuthority::Create("Tavrin development CA");
  if (!ca) return Fail(ca.error());
  auto leaf = ca->Issue(LeafOptions{});
  if (!leaf) return Fail(leaf.error());
  const std::pair<const std::string*, const std::string*> files[] = {
      {&f.caKeyFile, &ca->PEM().keyPEM},
      {&f.keyFile, &leaf->keyPEM},
      {&f.certFile, &leaf->certPEM},
      {&f.caFile, &ca->PEM().certPEM},
  };
  for (const auto& [path, content] : files) {
    // Every file is written atomically with mode 0600; the two certificate files are then opened
    // up to 0644, while the key files stay owner-only.
    if (Status s = statefile::WriteAtomic(*path, *content, 0600); !s) return Fail(s.error());
  }
  chmod(f.caFile.c_str(), 0644);
  chmod(f.certFile.c_str(), 0644);
  return f;
}

}  // namespace tavrin::devserver
