#include "common/secure_tcp.h"

#include <sodium.h>

#include "base/stream_messages.h"
#include "ipc/client_requests.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/websocket.h"

// A build for another deployment names its own server's key here.
#ifndef NORVALIS_BUILTIN_RENDEZVOUS_KEY
#define NORVALIS_BUILTIN_RENDEZVOUS_KEY "xLQYVRXeJIcEtTLZF80iLrWWvjt2R+aNeKV/Fc7Ueu8="
#endif

namespace common {

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
namespace secure = vexo_common::secure;

namespace {

constexpr const char* kSecureTcpLogTarget = "libnorvalis::common";

// Bit 7 of the last byte of the signed box key: the server requires signed
// parameters.
constexpr std::uint8_t kParamsRequiredBit = 0x80;

bool get_varint(std::span<const std::uint8_t>& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Opens Ed25519 combined-mode bytes (signature first); none when the
// signature does not verify.
std::optional<Bytes> sign_open(std::span<const std::uint8_t> signed_bytes, std::span<const std::uint8_t> key) {
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signed_bytes.size() < crypto_sign_BYTES) return std::nullopt;
  Bytes out(signed_bytes.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(out.data(), &len, signed_bytes.data(), signed_bytes.size(), key.data()) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

Task<Result<bool>> send_answer(Stream& stream, jqb::RendezvousMessage msg) {
  auto st = co_await vexo_common::stream::send_rendezvous(stream, msg);
  if (!st) co_return st.err();
  co_return true;
}

}  // namespace

const std::string& builtin_rendezvous_key() {
  static const std::string key = NORVALIS_BUILTIN_RENDEZVOUS_KEY;
  return key;
}

std::string get_key_local() {
  std::string key = cfg::Config::get_option("key");
  return key.empty() ? builtin_rendezvous_key() : key;
}

Task<std::string> get_key(bool local) {
  if (local) co_return get_key_local();
  auto options = co_await ipc::get_options_async();
  std::string key;
  if (auto it = options.find("key"); it != options.end()) key = it->second;
  co_return key.empty() ? builtin_rendezvous_key() : key;
}

std::optional<KeyExchangeParams> parse_signed_key_exchange_params(const std::optional<Bytes>& content) {
  if (!content || content->size() < KEY_EXCHANGE_PARAMS_TAG.size()) return std::nullopt;
  std::span<const std::uint8_t> in(*content);
  if (!std::equal(KEY_EXCHANGE_PARAMS_TAG.begin(), KEY_EXCHANGE_PARAMS_TAG.end(), in.begin())) return std::nullopt;
  in = in.subspan(KEY_EXCHANGE_PARAMS_TAG.size());
  KeyExchangeParams params;
  while (!in.empty()) {
    std::uint64_t tag = 0;
    if (!get_varint(in, tag) || (tag >> 3) == 0) return std::nullopt;
    const std::uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {
        std::uint64_t v = 0;
        if (!get_varint(in, v)) return std::nullopt;
        if (field == 2) {
          if (v > UINT32_MAX) return std::nullopt;
          params.version = static_cast<std::uint32_t>(v);
        }
        break;
      }
      case 1:
        if (in.size() < 8) return std::nullopt;
        in = in.subspan(8);
        break;
      case 5:
        if (in.size() < 4) return std::nullopt;
        in = in.subspan(4);
        break;
      case 2: {
        std::uint64_t len = 0;
        if (!get_varint(in, len) || len > in.size()) return std::nullopt;
        if (field == 1) params.pk.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
        in = in.subspan(len);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return params;
}

Bytes encode_signed_key_exchange_params(const KeyExchangeParams& params) {
  Bytes out(KEY_EXCHANGE_PARAMS_TAG.begin(), KEY_EXCHANGE_PARAMS_TAG.end());
  if (!params.pk.empty()) {
    out.push_back(0x0A);
    put_varint(out, params.pk.size());
    out.insert(out.end(), params.pk.begin(), params.pk.end());
  }
  if (params.version) {
    out.push_back(0x10);
    put_varint(out, params.version);
  }
  return out;
}

Result<SealedSessionKey> make_sealed_session_key(std::span<const std::uint8_t> their_pk) {
  if (their_pk.size() != crypto_box_PUBLICKEYBYTES) return Err(kWrongTheirPublicLength);
  SealedSessionKey out;
  out.our_pk.resize(crypto_box_PUBLICKEYBYTES);
  std::uint8_t our_sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(out.our_pk.data(), our_sk);
  out.key = secure::SecretKey::random();
  out.sealed.resize(crypto_box_MACBYTES + secure::kKeyBytes);
  const std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  const int rc = crypto_box_easy(out.sealed.data(), out.key.data(), secure::kKeyBytes, nonce, their_pk.data(), our_sk);
  sodium_memzero(our_sk, sizeof our_sk);
  // Only a low-order box key makes sealing fail: the server's key is unusable.
  if (rc != 0) return Err(kInvalidKeyExchange);
  return out;
}

Task<Result<bool>> secure_tcp(Stream& stream, std::string key, bool log_success, std::uint64_t timeout_ms) {
  // 1. The server's signing key.
  if (key.empty()) key = builtin_rendezvous_key();
  std::optional<Bytes> server_key = ps::base64_decode(key);
  if (!server_key || server_key->size() != crypto_sign_PUBLICKEYBYTES) co_return Err(kInvalidServerKey);

  // 2, 3. The server's first frame must be its key exchange.
  auto frame = co_await au::run_with_timeout(timeout_ms, stream.next());
  if (!frame) {
    if (au::is_deadline_elapsed(frame)) co_return frame.err();
    co_return false;
  }
  if (!*frame) co_return false;
  const Bytes& bytes = **frame;
  auto msg = base::protos::decode_rendezvous_message(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!msg || msg->union_case() != jqb::RendezvousMessage::kKeyExchange) co_return false;
  const jqb::KeyExchange& ex = msg->key_exchange();

  // 4-6. The signed box public key.
  if (ex.keys_size() != 1) co_return Err(kInvalidKeyExchange);
  std::optional<Bytes> their_pk = sign_open(as_bytes(ex.keys(0)), *server_key);
  if (!their_pk) co_return Err(kKeyExchangeSignatureMismatch);
  if (their_pk->size() != crypto_box_PUBLICKEYBYTES) co_return Err(kWrongTheirPublicLength);

  // 7. The signed parameters, when required or present.
  if ((their_pk->back() & kParamsRequiredBit) || !ex.signed_params().empty()) {
    auto params = parse_signed_key_exchange_params(sign_open(as_bytes(ex.signed_params()), *server_key));
    if (!params) co_return Err(kInvalidSignedParams);
    if (params->pk != *their_pk || params->version != ex.version()) co_return Err(kSignedParamsMismatch);
  }

  // 8-10. Our sealed session key, and the answer.
  auto sealed = make_sealed_session_key(*their_pk);
  if (!sealed) co_return sealed.err();
  const std::uint32_t chosen = ex.version() != 0 ? 1 : 0;
  jqb::RendezvousMessage answer;
  auto* kx = answer.mutable_key_exchange();
  kx->add_keys(std::string(sealed->our_pk.begin(), sealed->our_pk.end()));
  kx->add_keys(std::string(sealed->sealed.begin(), sealed->sealed.end()));
  kx->set_version(chosen);
  auto sent = co_await au::run_with_timeout(timeout_ms, send_answer(stream, std::move(answer)));
  if (!sent) co_return sent.err();  // the session key is wiped with `sealed`

  // 11. The key goes to the stream, which wipes its copy.
  secure::KeyExchangeTranscript transcript{sealed->our_pk, *their_pk, ex.version(), chosen};
  if (auto st = stream.set_key(std::move(sealed->key), true, transcript); !st) co_return st.err();
  if (log_success) NV_INFO(kSecureTcpLogTarget, "Connection secured");
  co_return true;
}

Task<Status> secure_tcp_unless_websocket(Stream& stream, std::string key, std::uint64_t timeout_ms) {
  // Only TLS end to end stands in for the exchange: a plain ws:// link (even
  // through a TLS proxy) would carry the requests, tokens included, readable.
  if (vexo_common::websocket::is_wss_stream(stream)) co_return Ok();
  auto r = co_await secure_tcp(stream, std::move(key), true, timeout_ms);
  if (!r) co_return r.err();
  // With a key there is always one (the built-in one stands in for an empty
  // option), so a server that does not take part is refused rather than
  // talked to in the clear.
  if (!*r) co_return Err(kKeyExchangeNotCompleted);
  co_return Ok();
}

Task<Status> secure_tcp_required(Stream& stream, std::string key, std::uint64_t timeout_ms) {
  co_return co_await secure_tcp_unless_websocket(stream, std::move(key), timeout_ms);
}

Task<std::optional<jqb::RendezvousMessage>> next_non_key_exchange_msg(Stream& stream,
                                                                      std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t ms = timeout_ms.value_or(SECURE_TCP_TIMEOUT_MS);
  for (int i = 0; i < 2; ++i) {
    auto frame = co_await stream.next_timeout(ms);
    if (!frame || !*frame) co_return std::nullopt;
    const Bytes& bytes = **frame;
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!msg) co_return std::nullopt;
    if (msg->union_case() == jqb::RendezvousMessage::kKeyExchange) continue;
    co_return std::move(*msg);
  }
  co_return std::nullopt;
}

std::string format_key_fingerprint(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t pos = 0;
  for (std::uint8_t b : bytes) {
    for (char c : {kHex[b >> 4], kHex[b & 0x0F]}) {
      if (pos != 0 && pos % 4 == 0) out.push_back(' ');
      out.push_back(c);
      ++pos;
    }
  }
  return out;
}

}  // namespace common
