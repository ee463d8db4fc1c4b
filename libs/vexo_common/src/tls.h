// TLS on OpenSSL for connections to servers and proxies, in two modes, and
// the per-server memory of which mode worked.
//
// `NativeTls` is the library's defaults with verification switched on
// (system roots, SNI, host-name check); `Builtin` is the stricter client
// configuration (TLS 1.2 or newer, AEAD suites only) over the root store of
// verifier.h (built-in anchors, then the system roots or the files named by
// SSL_CERT_FILE / SSL_CERT_DIR). Either may be told to
// accept invalid certificates, which callers do only when the user allowed
// the insecure fallback ("allow-insecure-tls-fallback" = "Y").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/tcp.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vexo_common::tls {

enum class TlsType { Plain = 0, NativeTls = 1, Builtin = 2 };
const char* tls_type_name(TlsType t);

// The server part of a URL: host and optional port, without scheme, user
// information, path or query. Only the authority is searched for "@", so a
// query holding one does not change the server.
std::string tls_cache_key(std::string_view url);
// Records the mode that connected and whether it accepted invalid
// certificates; "ws://" and "http://" URLs are ignored.
void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid);
// "ws://" and "http://" give Plain; otherwise the recorded mode, if any.
std::optional<TlsType> get_cached_tls_type(std::string_view url);
// false unless "allow-insecure-tls-fallback" is "Y" (and never for "ws://"
// or "http://"); otherwise the recorded flag, if any.
std::optional<bool> get_cached_tls_accept_invalid_cert(std::string_view url);
void reset_tls_cache();

// A TLS client (or, for test servers, server) session over a byte stream.
class TlsByteStream final : public tcp::ByteStream {
 public:
  ~TlsByteStream() override;
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Status> write_all(std::span<const std::uint8_t> buf) override;
  Task<Status> write_gather(std::span<const std::span<const std::uint8_t>> parts) override;
  Result<SocketAddr> peer_addr() const override;
  void close() override;

  struct Impl;

 private:
  friend Task<Result<std::unique_ptr<tcp::ByteStream>>> client_handshake(std::unique_ptr<tcp::ByteStream>, TlsType,
                                                                        std::string, bool);
  friend Task<Result<std::unique_ptr<tcp::ByteStream>>> server_handshake(std::unique_ptr<tcp::ByteStream>,
                                                                        std::string, std::string, std::string);
  explicit TlsByteStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets up a client context for `mode` (NativeTls or Builtin): its versions,
// suites, trust and verification. Shared with the HTTP client so that both
// routes mean the same by each mode.
void configure_client_context(SSL_CTX* ctx, TlsType mode, bool accept_invalid);

// The TLS client handshake over `io` in `mode` (NativeTls or Builtin) with
// `server_name` (a host name, or an IP address checked against the
// certificate's addresses). The error text is OpenSSL's.
Task<Result<std::unique_ptr<tcp::ByteStream>>> client_handshake(std::unique_ptr<tcp::ByteStream> io, TlsType mode,
                                                               std::string server_name, bool accept_invalid);
// The server side, for test servers: certificate and key files in PEM. A
// `tls12_ciphers` list limits the server to TLS 1.2 with those suites.
Task<Result<std::unique_ptr<tcp::ByteStream>>> server_handshake(std::unique_ptr<tcp::ByteStream> io,
                                                               std::string cert_file, std::string key_file,
                                                               std::string tls12_ciphers = {});

}  // namespace vexo_common::tls
