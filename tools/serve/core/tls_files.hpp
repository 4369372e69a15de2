#pragma once

#include <string>

namespace korvan::serve {

// PEM files of the server's certificate (chain) and private key; both empty
// for plain connections.
struct TlsFiles {
  std::string certificate;
  std::string privateKey;
  bool enabled() const { return !certificate.empty(); }
};

}  // namespace korvan::serve
