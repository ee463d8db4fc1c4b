#include "vexo_common/verifier.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "vexo_common/log.h"

namespace vexo_common::verifier {

namespace {

#include "vexo_common/builtin_anchors.inc"

constexpr const char* kVerifierLogTarget = "vexo_common::verifier";

struct Added {
  std::size_t added = 0;
  std::size_t skipped = 0;
};

// Adds every PEM certificate of `bio`; a block that does not parse is skipped.
Added add_pem(X509_STORE* store, BIO* bio) {
  Added a;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // The end of the input, or a block that does not decode (skipped:
      // the reader has moved past it).
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      if (BIO_eof(bio)) break;
      ++a.skipped;
      continue;
    }
    const std::string_view kind(name);
    if (kind == "CERTIFICATE" || kind == "TRUSTED CERTIFICATE" || kind == "X509 CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = kind == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
      if (cert && X509_STORE_add_cert(store, cert) == 1) {
        ++a.added;
      } else {
        ++a.skipped;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return a;
}

// A bundle file; false when it cannot be opened.
bool add_file(X509_STORE* store, const std::string& path, RootStore& out) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  const auto a = add_pem(store, bio);
  BIO_free(bio);
  out.system += a.added;
  out.skipped += a.skipped;
  return true;
}

void add_dir(X509_STORE* store, const std::string& dir, RootStore& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    out.errors.push_back("could not read directory " + dir + ": " + ec.message());
    return;
  }
  for (const auto& entry : it) {
    std::error_code fec;
    if (!entry.is_regular_file(fec)) continue;
    if (!add_file(store, entry.path().string(), out)) out.errors.push_back("could not read " + entry.path().string());
  }
}

}  // namespace

std::size_t builtin_anchor_count() { return std::size(kBuiltinAnchors); }

RootStore build_root_store() {
  RootStore out;
  out.store = X509_STORE_new();
  for (const char* pem : kBuiltinAnchors) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    out.builtin += add_pem(out.store, bio).added;
    BIO_free(bio);
  }
  const char* env_file = std::getenv("SSL_CERT_FILE");
  const char* env_dir = std::getenv("SSL_CERT_DIR");
  if (env_file || env_dir) {
    if (env_file && !add_file(out.store, env_file, out)) out.errors.push_back(std::string("could not read ") + env_file);
    if (env_dir) add_dir(out.store, env_dir, out);
  } else {
    const std::string file = X509_get_default_cert_file();
    const std::string dir = X509_get_default_cert_dir();
    std::error_code ec;
    if (std::filesystem::exists(file, ec) && !add_file(out.store, file, out)) out.errors.push_back("could not read " + file);
    if (std::filesystem::exists(dir, ec)) add_dir(out.store, dir, out);
  }
  if (!out.errors.empty()) {
    std::string list;
    for (const auto& e : out.errors) list += (list.empty() ? "" : "; ") + e;
    NV_WARN(kVerifierLogTarget, "native root CA certificate loading errors: [{}]", list);
  }
  NV_DEBUG(kVerifierLogTarget, "root store: {} built-in, {} system certificates, {} skipped", out.builtin, out.system,
           out.skipped);
  return out;
}

}  // namespace vexo_common::verifier
