// The root store of the built-in TLS mode: the anchors built in at build
// time, then the system's certificates from SSL_CERT_FILE / SSL_CERT_DIR,
// with unreadable locations reported and broken certificates skipped.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>

#include "proxy_programs.h"
#include "test_support.h"
#include "vexo_common/verifier.h"

namespace {

using namespace vexo_common;

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Whether `cert_file`'s certificate verifies against the store.
bool verifies(X509_STORE* store, const std::string& cert_file) {
  BIO* bio = BIO_new_file(cert_file.c_str(), "r");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

TEST(RootStore, BuiltInAnchorsThenTheSystemCertificates) {
  testsupport::TempDir dir("nv-roots");
  proxytest::TestCa ca(dir.path());
  ASSERT_FALSE(ca.error) << *ca.error;
  ASSERT_GT(verifier::builtin_anchor_count(), 100u);
  const std::string pem = read_text(ca.ca);
  // A bundle with a broken certificate between two copies of the test CA:
  // the broken one is skipped, the others trusted, nothing reported.
  std::string broken = pem;
  broken[broken.size() / 2] = '!';
  const std::string bundle = (dir.path() / "bundle.pem").string();
  testsupport::write_file(bundle, pem + broken + pem);

  struct Case {
    std::string name;
    std::optional<std::string> file, cert_dir;
    std::size_t errors;
    bool trusts_test_ca;
  };
  const std::vector<Case> cases = {
      {"bundle with a broken certificate", bundle, std::nullopt, 0, true},
      {"missing file", (dir.path() / "missing.pem").string(), std::nullopt, 1, false},
      {"missing file, directory with the CA", (dir.path() / "missing.pem").string(), dir.path().string(), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv file("SSL_CERT_FILE", c.file);
    testsupport::ScopedEnv cert_dir("SSL_CERT_DIR", c.cert_dir);
    auto roots = verifier::build_root_store();
    ASSERT_NE(roots.store, nullptr);
    EXPECT_EQ(roots.builtin, verifier::builtin_anchor_count());
    EXPECT_EQ(roots.errors.size(), c.errors);
    EXPECT_EQ(verifies(roots.store, ca.cert), c.trusts_test_ca);
    X509_STORE_free(roots.store);
  }
  // The bundle case skipped exactly the broken certificate.
  testsupport::ScopedEnv file("SSL_CERT_FILE", bundle);
  testsupport::ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
  auto roots = verifier::build_root_store();
  EXPECT_EQ(roots.skipped, 1u);
  X509_STORE_free(roots.store);
}

}  // namespace
