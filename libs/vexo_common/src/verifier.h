// The trust of the built-in TLS mode: the root certificates built into the
// program (Debian's ca-certificates at build time) followed by the system's,
// read afresh on every call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

namespace vexo_common::verifier {

struct RootStore {
  X509_STORE* store = nullptr;  // owned by the caller (X509_STORE_free)
  std::size_t builtin = 0;      // built-in anchors added
  std::size_t system = 0;       // system certificates added
  std::size_t skipped = 0;      // system certificates that did not parse
  std::vector<std::string> errors;  // locations that could not be read
};

// The built-in anchors, then the certificates of SSL_CERT_FILE and
// SSL_CERT_DIR when either is set, else of the system's default CA bundle
// and directory. Unreadable locations are listed in `errors` (and logged as
// one warning); certificates that do not parse are skipped. Never fails.
RootStore build_root_store();

// How many anchors are built in.
std::size_t builtin_anchor_count();

}  // namespace vexo_common::verifier
