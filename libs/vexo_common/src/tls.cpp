/*
 * Runs TLS over a tcp::ByteStream with OpenSSL confined to two memory BIOs, and remembers per
 * server the TLS type and certificate leniency recorded for it. A handshake builds a context and a
 * session, then alternates between OpenSSL and the stream until it completes, and hands back a
 * TlsByteStream. From then on reads move received bytes through feed_in into SSL_read, while
 * writes seal plaintext into the out BIO for flush_out to send. OpenSSL has no socket of its own,
 * so what it queues stays unsent until flush_out runs. The per-server memory is process-wide, with
 * one lock per map, and the handshakes do not consult it.
 */
#include "vexo_common/tls.h"
#include "vexo_common/verifier.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/config.h"

namespace vexo_common::tls {

const char* tls_type_name(TlsType t) {
  switch (t) {
    case TlsType::Plain: return "Plain";
    case TlsType::NativeTls: return "NativeTls";
    case TlsType::Builtin: return "Builtin";
  }
  return "?";
}

// ---- the per-server memory ---------------------------------------------------

namespace {

// One map with its own lock: lookups share it, writers take it alone. The two caches' locks are
// not held together, so they need no order between them.
template <class V>
struct Cache {
  std::shared_mutex lock;
  std::map<std::string, V, std::less<>> map;
};

Cache<TlsType>& TLS_TYPE_CACHE() {
  static Cache<TlsType> c;
  return c;
}
Cache<bool>& TLS_ACCEPT_INVALID_CERT_CACHE() {
  static Cache<bool> c;
  return c;
}

// Looks at the lower-case prefix only; a URL without a scheme counts as not plain.
bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

// Returns a copy made under the lock, so the result stays valid after a reset. nullopt means
// nothing was recorded for this server.
template <class V>
std::optional<V> lookup(Cache<V>& c, std::string_view url) {
  const std::string key = tls_cache_key(url);
  std::shared_lock lk(c.lock);
  auto it = c.map.find(key);
  if (it == c.map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string tls_cache_key(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// Plain URLs are skipped because the key drops the scheme: an entry for one would overwrite that
// of the secured URL on the same host and port. A later call for the same server replaces both
// values.
void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  const std::string key = tls_cache_key(url);
  {
    auto& c = TLS_TYPE_CACHE();
    std::unique_lock lk(c.lock);
    c.map[key] = type;
  }
  auto& c = TLS_ACCEPT_INVALID_CERT_CACHE();
  std::unique_lock lk(c.lock);
  c.map[key] = accept_invalid;
}

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  return lookup(TLS_TYPE_CACHE(), url);
}

// The option is checked on each call, before the map, so switching it off hides a remembered true
// without a reset. nullopt is possible only with the option on and a URL that is not plain.
std::optional<bool> get_cached_tls_accept_invalid_cert(std::string_view url) {
  if (config::Config::get_option("allow-insecure-tls-fallback") != "Y" || is_plain_url(url)) return false;
  return lookup(TLS_ACCEPT_INVALID_CERT_CACHE(), url);
}

void reset_tls_cache() {
  {
    auto& c = TLS_TYPE_CACHE();
    std::unique_lock lk(c.lock);
    c.map.clear();
  }
  auto& c = TLS_ACCEPT_INVALID_CERT_CACHE();
  std::unique_lock lk(c.lock);
  c.map.clear();
}

// ---- the TLS session ---------------------------------------------------------

struct TlsByteStream::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // received bytes for OpenSSL (owned by ssl)
  BIO* out = nullptr;  // bytes OpenSSL wants sent (owned by ssl)
  std::unique_ptr<tcp::ByteStream> io;
  std::vector<std::uint8_t> pending;  // what flush_out hands to `io` in one write
  // SSL_free also frees the two BIOs that SSL_set_bio handed over, so they must not be freed here.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// OpenSSL's account of the last failure, with the certificate check's
// verdict when that was the cause.
std::string ssl_error_text(SSL* ssl, const char* fallback) {
  std::string text;
  // Empties the thread's error queue, oldest entry first, joining the entries with "; ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (ssl) {
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += std::string(text.empty() ? "" : ": ") + X509_verify_cert_error_string(v);
  }
  return text.empty() ? fallback : text;
}

// Sends what OpenSSL has queued.
// All of it in one write: a large message is several records.
Task<Status> flush_out(TlsByteStream::Impl& s) {
  // The buffer lives in the session, not in this call, so the bytes stay in place while write_all
  // is suspended.
  s.pending.clear();
  while (const std::size_t n = BIO_ctrl_pending(s.out)) {
    const std::size_t at = s.pending.size();
    s.pending.resize(at + n);
    const int got = BIO_read(s.out, s.pending.data() + at, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    // Shrinks back to what was really read; a failed read gives a negative count, which adds
    // nothing.
    s.pending.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  if (s.pending.empty()) co_return Ok();
  auto st = co_await s.io->write_all(s.pending);
  // clear() keeps the capacity, so one large message would pin its memory for the whole
  // connection; above 1 MiB the buffer is released.
  if (s.pending.capacity() > (std::size_t{1} << 20)) std::vector<std::uint8_t>().swap(s.pending);
  co_return st;
}

// Hands the next received bytes to OpenSSL; false at the end of the stream.
Task<Result<bool>> feed_in(TlsByteStream::Impl& s) {
  // Need not hold a whole record: a full one, 16384 bytes of payload plus its header, takes at
  // least two rounds, and OpenSSL keeps asking for more until it is complete.
  std::uint8_t buf[16384];
  auto n = co_await s.io->read_some(buf);
  if (!n) co_return n.err();
  if (*n == 0) co_return false;
  BIO_write(s.in, buf, static_cast<int>(*n));
  co_return true;
}

Task<Status> run_handshake(TlsByteStream::Impl& s) {
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // make a mere wait for input look like a failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl);
    // Flushed before the result is judged: a finished handshake may still have its last message
    // queued, and a failed one the alert that tells the peer why.
    auto st = co_await flush_out(s);
    if (!st) co_return st;
    if (r == 1) co_return Ok();
    if (SSL_get_error(s.ssl, r) != SSL_ERROR_WANT_READ) co_return Err(ssl_error_text(s.ssl, "handshake failed"));
    auto more = co_await feed_in(s);
    if (!more) co_return more.err();
    if (!*more) co_return Err(ssl_error_text(s.ssl, "unexpected end of stream during the TLS handshake"));
  }
}

std::unique_ptr<TlsByteStream::Impl> new_session(SSL_CTX* ctx, std::unique_ptr<tcp::ByteStream> io) {
  auto s = std::make_unique<TlsByteStream::Impl>();
  s->ctx = ctx;
  s->io = std::move(io);
  s->ssl = SSL_new(ctx);
  if (!s->ssl) return nullptr;
  s->in = BIO_new(BIO_s_mem());
  s->out = BIO_new(BIO_s_mem());
  // Makes an empty input BIO mean "try again later" instead of end of file. The loops depend on
  // it: without it they would not see SSL_ERROR_WANT_READ when bytes run out.
  BIO_set_mem_eof_return(s->in, -1);
  SSL_set_bio(s->ssl, s->in, s->out);
  return s;
}

}  // namespace

TlsByteStream::TlsByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsByteStream::~TlsByteStream() = default;

Task<Result<std::size_t>> TlsByteStream::read_some(std::span<std::uint8_t> buf) {
  auto& s = *impl_;
  while (true) {
    ERR_clear_error();
    // Tried before the stream is read, since one feed can bring several records and the later ones
    // may already be waiting inside OpenSSL.
    const int n = SSL_read(s.ssl, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
    if (n > 0) co_return static_cast<std::size_t>(n);
    const int e = SSL_get_error(s.ssl, n);
    if (e == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (e != SSL_ERROR_WANT_READ) co_return Err(ssl_error_text(nullptr, "TLS read failed"));
    // Reading can make OpenSSL queue an answer, such as to a key update; it must leave before the
    // wait, or the peer could be waiting for it too.
    if (auto st = co_await flush_out(s); !st) co_return st.err();
    auto more = co_await feed_in(s);
    if (!more) co_return more.err();
    if (!*more) co_return std::size_t{0};
  }
}

namespace {
// Encrypts into the out BIO without sending. That BIO grows in memory, so a write does not wait
// for the peer. Pieces are at most 1 MiB: 2.5 MiB takes three SSL_write calls. An empty span makes
// no call at all.
Status seal_into_bio(TlsByteStream::Impl& s, std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ERR_clear_error();
    const int n = SSL_write(s.ssl, buf.data() + done, static_cast<int>(std::min<std::size_t>(buf.size() - done, 1 << 20)));
    if (n <= 0) return Err(ssl_error_text(nullptr, "TLS write failed"));
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}
}  // namespace

Task<Status> TlsByteStream::write_all(std::span<const std::uint8_t> buf) {
  if (auto st = seal_into_bio(*impl_, buf); !st) co_return st;
  co_return co_await flush_out(*impl_);
}

// Seals the parts in order and flushes once, so a header and its payload go to the stream in a
// single write.
Task<Status> TlsByteStream::write_gather(std::span<const std::span<const std::uint8_t>> parts) {
  for (const auto& p : parts)
    if (auto st = seal_into_bio(*impl_, p); !st) co_return st;
  co_return co_await flush_out(*impl_);
}

Result<SocketAddr> TlsByteStream::peer_addr() const { return impl_->io->peer_addr(); }

void TlsByteStream::close() {
  SSL_shutdown(impl_->ssl);
  impl_->io->close();
}

// Modes other than Builtin take the second branch, Plain included. SSL_CTX_set_cert_store takes
// the store over, so it is not freed here.
void configure_client_context(SSL_CTX* ctx, TlsType mode, bool accept_invalid) {
  if (mode == TlsType::Builtin) {
    // TLS 1.2 or newer; in 1.2 only forward-secret AEAD suites (1.3 has no other).
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
    // The built-in anchors and the system's roots; none needed when any
    // certificate is accepted.
    if (!accept_invalid) SSL_CTX_set_cert_store(ctx, verifier::build_root_store().store);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    // The library's defaults: the system's roots, or the files
    // SSL_CERT_FILE / SSL_CERT_DIR name.
    SSL_CTX_set_default_verify_paths(ctx);
  }
  // With SSL_VERIFY_PEER a client's handshake fails when the server's chain does not verify; with
  // SSL_VERIFY_NONE it goes on.
  SSL_CTX_set_verify(ctx, accept_invalid ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
}

// Takes `io` for good: after a failure the stream is gone, so a caller that tries another mode
// needs a new connection.
Task<Result<std::unique_ptr<tcp::ByteStream>>> client_handshake(std::unique_ptr<tcp::ByteStream> io, TlsType mode,
                                                               std::string server_name, bool accept_invalid) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) co_return Err(ssl_error_text(nullptr, "cannot make a TLS context"));
  configure_client_context(ctx, mode, accept_invalid);
  auto s = new_session(ctx, std::move(io));
  if (!s) {
    SSL_CTX_free(ctx);
    co_return Err(ssl_error_text(nullptr, "cannot make a TLS session"));
  }
  // Only whether the name parses matters; the IPv6-sized buffer has room for either family.
  in6_addr probe;
  const bool is_ip = inet_pton(AF_INET, server_name.c_str(), &probe) == 1 ||
                     inet_pton(AF_INET6, server_name.c_str(), &probe) == 1;
  // The server name extension carries DNS names only, so an IP literal is not sent.
  if (!is_ip) SSL_set_tlsext_host_name(s->ssl, server_name.c_str());
  // Chain verification alone would accept a valid certificate issued to some other host; this ties
  // it to the requested name or IP. The flag refuses wildcards that cover part of a label, such as
  // "w*.example".
  if (!accept_invalid) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
    }
  }
  SSL_set_connect_state(s->ssl);
  auto st = co_await run_handshake(*s);
  if (!st) co_return st.err();
  co_return std::unique_ptr<tcp::ByteStream>(new TlsByteStream(std::move(s)));
}

Task<Result<std::unique_ptr<tcp::ByteStream>>> server_handshake(std::unique_ptr<tcp::ByteStream> io,
                                                               std::string cert_file, std::string key_file,
                                                               std::string tls12_ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) co_return Err(ssl_error_text(nullptr, "cannot make a TLS context"));
  // The cipher list does not govern TLS 1.3 suites, so the version is capped at 1.2 to make the
  // given list decide.
  if (!tls12_ciphers.empty()) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, tls12_ciphers.c_str());
  }
  // The certificate goes first, so that loading the key also checks that the two match. Both files
  // are read for each handshake, so replaced files serve the next connection.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    co_return Err(ssl_error_text(nullptr, "cannot load the certificate"));
  }
  auto s = new_session(ctx, std::move(io));
  if (!s) {
    SSL_CTX_free(ctx);
    co_return Err(ssl_error_text(nullptr, "cannot make a TLS session"));
  }
  SSL_set_accept_state(s->ssl);
  auto st = co_await run_handshake(*s);
  if (!st) co_return st.err();
  co_return std::unique_ptr<tcp::ByteStream>(new TlsByteStream(std::move(s)));
}

}  // namespace vexo_common::tls
