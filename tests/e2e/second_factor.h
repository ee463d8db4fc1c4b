// A host's second factor for the window tests: a fresh secret, the "2fa"
// option that holds it as the program stores it (sealed with this machine's
// key), and the code an authenticator shows now.
#pragma once

#include <liboath/oath.h>
#include <sodium.h>

#include <ctime>
#include <string>

#include "vexo_common/password_security.h"

namespace e2etest {

struct SecondFactor {
  vexo_common::password_security::Bytes secret = vexo_common::password_security::Bytes(20);
  // The host's "2fa" option; empty where the secret could not be sealed.
  std::string option;

  SecondFactor() {
    randombytes_buf(secret.data(), secret.size());
    const auto sealed = vexo_common::password_security::encrypt_vec_or_original(secret, "00", 1024);
    if (!sealed) return;
    std::string bytes;
    for (const auto b : *sealed) bytes += (bytes.empty() ? "" : ",") + std::to_string(b);
    option = R"({"name":"host","secret":[)" + bytes + R"(],"digits":6,"created_at":0})";
  }

  // The six digits for now; empty where liboath fails.
  std::string code_now() const {
    if (oath_init() != OATH_OK) return {};
    char otp[7] = {};
    const int rc = oath_totp_generate(reinterpret_cast<const char*>(secret.data()), secret.size(), time(nullptr), 30,
                                      0, 6, otp);
    oath_done();
    return rc == OATH_OK ? std::string(otp) : std::string();
  }
};

}  // namespace e2etest
