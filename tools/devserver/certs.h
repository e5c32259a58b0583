#pragma once
// A throw-away certificate authority for the local management server and for
// tests: ECDSA P-256 keys, SHA-256 signatures, PEM text. Test tool only: keys
// are written to disk unencrypted.

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::devserver {

struct KeyAndCert {
  std::string certPEM;
  std::string keyPEM;
};

struct LeafOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  // Validity relative to now, in seconds (negative = in the past).
  long notBeforeOffset = -3600;
  long notAfterOffset = 365L * 24 * 3600;
};

class CertAuthority {
 public:
  [[nodiscard]] static Result<CertAuthority> Create(const std::string& commonName);
  [[nodiscard]] static Result<CertAuthority> Load(const KeyAndCert& pem);

  const KeyAndCert& PEM() const { return pem_; }
  // A server certificate signed by this authority.
  [[nodiscard]] Result<KeyAndCert> Issue(const LeafOptions& opts) const;

 private:
  KeyAndCert pem_;
};

// Files of the test PKI in a folder.
struct PKIFiles {
  std::string caFile;      // ca.pem: point SSL_CERT_FILE here
  std::string caKeyFile;   // ca-key.pem
  std::string certFile;    // server.pem: for 127.0.0.1 and localhost
  std::string keyFile;     // server-key.pem
};

// Creates the CA and the server certificate in dir, or reuses them when all
// four files are already there.
[[nodiscard]] Result<PKIFiles> EnsurePKI(const std::string& dir);

}  // namespace tavrin::devserver
