#include "client_fixture.h"

#include <sodium.h>

#include <random>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/core/login_context.h"
#include "scrap/common/codec.h"
#include "scrap/common/convert.h"
#include "vexo_common/async_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/secure.h"
#include "vexo_common/tcp.h"

namespace clienttest {

namespace asio = boost::asio;
using vexo_common::Err;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

// ---- window ---------------------------------------------------------------------------

client::SessionHandler Window::handler(std::vector<std::int32_t> displays) {
  client::SessionHandler h;
  h.displays = std::move(displays);
  auto s = s_;
  h.event_stream = [s](const client::EventToUI& e) {
    {
      std::lock_guard lk(s->mu);
      if (e.kind == client::EventToUI::Kind::Event)
        s->events.push_back(nlohmann::json::parse(e.event));
      else if (e.kind == client::EventToUI::Kind::Rgba) {
        s->rgba += 1;
        s->rgba_displays.push_back(e.display);
      } else if (e.kind == client::EventToUI::Kind::Cursor && e.cursor) {
        s->cursors.push_back(*e.cursor);
      }
    }
    s->cv.notify_all();
  };
  return h;
}

std::vector<nlohmann::json> Window::events() const {
  std::lock_guard lk(s_->mu);
  return s_->events;
}

std::vector<nlohmann::json> Window::events_named(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events())
    if (e.value("name", "") == name) out.push_back(e);
  return out;
}

std::optional<nlohmann::json> Window::last(const std::string& name) const {
  auto v = events_named(name);
  if (v.empty()) return std::nullopt;
  return v.back();
}

std::vector<jqb::CursorData> Window::cursors() const {
  std::lock_guard lk(s_->mu);
  return s_->cursors;
}

int Window::rgba_count() const {
  std::lock_guard lk(s_->mu);
  return s_->rgba;
}

std::vector<std::int32_t> Window::rgba_displays() const {
  std::lock_guard lk(s_->mu);
  return s_->rgba_displays;
}

bool Window::wait(const std::function<bool(const Window&)>& pred, std::chrono::milliseconds timeout) const {
  // Events arrive from other threads; the condition variable wakes on each.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(s_->mu);
  while (true) {
    lk.unlock();
    bool ok = pred(*this);
    lk.lock();
    if (ok) return true;
    if (s_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      lk.unlock();
      return pred(*this);
    }
  }
}

bool Window::wait_event(const std::string& name, std::chrono::milliseconds timeout) const {
  return wait([&](const Window& w) { return w.last(name).has_value(); }, timeout);
}

// ---- keys -------------------------------------------------------------------------------

SignKeys SignKeys::make() {
  SignKeys k;
  k.pk.resize(crypto_sign_PUBLICKEYBYTES);
  k.sk.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  return k;
}

Bytes SignKeys::sign(const Bytes& record) const {
  Bytes out(record.size() + crypto_sign_BYTES);
  unsigned long long len = 0;
  crypto_sign(out.data(), &len, record.data(), record.size(), sk.data());
  out.resize(len);
  return out;
}

// ---- the host's half of the exchange -----------------------------------------------------------

namespace {

Task<vexo_common::Result<Bytes>> next_frame(Stream& s, std::uint64_t ms) {
  auto f = co_await vexo_common::async_util::run_with_timeout(ms, s.next());
  if (!f) co_return f.err();
  if (!*f) co_return Err("Failed to receive public key");
  co_return std::move(**f);
}

std::optional<jqb::Message> decode(const Bytes& b) {
  auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

Task<Status> host_key_exchange(Stream& stream, const HostOptions& o) {
  std::uint8_t box_pk[crypto_box_PUBLICKEYBYTES], box_sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(box_pk, box_sk);
  client::IdPk rec;
  rec.id = o.device_id;
  rec.pk.assign(box_pk, box_pk + sizeof box_pk);
  rec.max_kx_version = o.offered_version;
  if (o.present_sign_key) rec.sign_pk = o.keys.pk;
  SignKeys signer = o.sign_with_other_key ? SignKeys::make() : o.keys;
  jqb::Message out;
  Bytes signed_rec = signer.sign(client::encode_id_pk(rec));
  out.mutable_signed_id()->set_id(std::string(signed_rec.begin(), signed_rec.end()));
  if (auto st = co_await vexo_common::stream::send(stream, out); !st) co_return st;
  auto frame = co_await next_frame(stream, o.step_timeout_ms);
  if (!frame) co_return frame.err();
  auto msg = decode(*frame);
  if (!msg) co_return Err("Handshake failed: invalid message format");
  if (!msg->has_public_key()) co_return Err("Handshake failed: invalid message type");
  const auto& pk = msg->public_key();
  if (pk.asymmetric_value().empty())
    co_return Err("Handshake failed: peer did not accept our signed key, refusing unencrypted session");
  if (pk.asymmetric_value().size() != 32) co_return Err("Handshake failed: invalid public sign key length from peer");
  const std::string& sealed = pk.symmetric_value();
  if (sealed.size() < crypto_box_MACBYTES) co_return Err("Handshake failed: box decryption failure");
  Bytes key(sealed.size() - crypto_box_MACBYTES);
  std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  if (crypto_box_open_easy(key.data(), reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size(), nonce,
                           reinterpret_cast<const std::uint8_t*>(pk.asymmetric_value().data()), box_sk) != 0)
    co_return Err("Handshake failed: box decryption failure");
  if (key.size() != 32) co_return Err("Handshake failed: invalid secret key length from peer");
  if (pk.kx_version() > o.offered_version)
    co_return Err("Handshake failed: key exchange version " + std::to_string(pk.kx_version()) + " not offered, " +
                  std::to_string(o.offered_version) + " was");
  auto secret = vexo_common::secure::SecretKey::from_bytes(key);
  vexo_common::secure::KeyExchangeTranscript t{
      Bytes(pk.asymmetric_value().begin(), pk.asymmetric_value().end()), rec.pk, o.offered_version, pk.kx_version()};
  co_return stream.set_key(std::move(*secret), false, t);
}

// ---- the stand-in host ------------------------------------------------------------------------

struct TestHost::Io {
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> acceptor;
};

TestHost::TestHost(HostOptions options) : o_(std::move(options)), io_(std::make_unique<Io>()) {
  io_->acceptor.emplace(io_->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = io_->acceptor->local_endpoint().port();
  asio::co_spawn(io_->io, serve(), asio::detached);
  thread_ = std::thread([this] { io_->io.run(); });
}

TestHost::~TestHost() {
  io_->io.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<jqb::Message> TestHost::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::string TestHost::close_reason() const {
  std::lock_guard lk(mu_);
  return close_reason_;
}

std::optional<std::string> TestHost::exchange_error() const {
  std::lock_guard lk(mu_);
  return exchange_error_;
}

Task<void> TestHost::serve() {
  for (;;) {
    auto s = co_await vexo_common::tcp::accept(*io_->acceptor);
    if (!s) co_return;
    asio::co_spawn(io_->io, serve_one(std::move(*s)), asio::detached);
  }
}

Task<void> TestHost::serve_one(Stream stream) {
  if (o_.offer_exchange) {
    auto st = co_await host_key_exchange(stream, o_);

    if (!st) {
      std::lock_guard lk(mu_);
      exchange_error_ = st.error();
      co_return;
    }
  }
  jqb::Message hash;
  hash.mutable_hash()->set_salt(o_.salt);
  hash.mutable_hash()->set_challenge(o_.challenge);
  (void)co_await vexo_common::stream::send(stream, hash);
  const auto stored = vexo_common::password_proof::salted_hash(o_.password, o_.salt);
  for (;;) {
    auto f = co_await stream.next();
    if (!f || !*f) co_return;
    auto msg = decode(**f);
    if (!msg) continue;
    {
      std::lock_guard lk(mu_);
      received_.push_back(*msg);
      if (msg->has_misc() && msg->misc().union_case() == jqb::Misc::kCloseReason)
        close_reason_ = msg->misc().close_reason();
    }
    if (!msg->has_login_request()) continue;
    jqb::Message resp;
    const std::string& pw = msg->login_request().password();
    if (vexo_common::password_proof::check_proof(pw, stored, o_.challenge)) {
      ++accepted_;
      *resp.mutable_login_response()->mutable_peer_info() = o_.peer_info;
      (void)co_await vexo_common::stream::send(stream, resp);
      stream.reset_message_limits();
      if (o_.after_login) co_await o_.after_login(stream);
    } else {
      ++refused_;
      resp.mutable_login_response()->set_error(pw.empty() ? "Empty Password" : "Wrong Password");
      (void)co_await vexo_common::stream::send(stream, resp);
    }
  }
}

StreamPair connected_pair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto both = [&]() -> Task<std::pair<vexo_common::Result<Stream>, vexo_common::Result<Stream>>> {
    using namespace vexo_common::async_util::operators;
    auto [c, h] = co_await (vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 5000) &&
                            vexo_common::tcp::accept(acceptor));
    co_return std::make_pair(std::move(c), std::move(h));
  };
  auto r = vexo_common::async_util::block_on(io, both());
  EXPECT_TRUE(r.first && r.second);
  return StreamPair{std::move(*r.first), std::move(*r.second)};
}

// ---- pictures ---------------------------------------------------------------------------------

jqb::VideoFrame encode_vp9(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                           std::int32_t display, float quality) {
  using namespace scrap::codec;
  auto enc = Encoder::create(VpxEncoderConfig{w, h, quality, VpxCodec::VP9, std::nullopt}, false);
  EXPECT_TRUE(enc) << enc.error();
  scrap::PixelBuffer pb;
  pb.data = bgra.data();
  pb.size = bgra.size();
  pb.width = w;
  pb.height = h;
  pb.strides = {static_cast<size_t>(w) * 4};
  pb.pixfmt = scrap::Pixfmt::BGRA;
  std::vector<std::uint8_t> dst, mid;
  auto n = scrap::convert::convert_to_yuv(pb, enc->yuv_format(), dst, mid);
  EXPECT_TRUE(n) << n.error();
  auto frame = enc->encode_frame(std::span<const std::uint8_t>(dst.data(), *n), 0);
  EXPECT_TRUE(frame) << frame.error();
  frame->set_display(display);
  return std::move(*frame);
}

std::vector<std::uint8_t> quadrants(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> img(static_cast<size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img[(static_cast<size_t>(y) * w + x) * 4];
      const bool right = x >= w / 2, bottom = y >= h / 2;
      // B, G, R, A: red, green, blue and white quadrants.
      const std::uint8_t colours[4][3] = {{0, 0, 220}, {0, 200, 0}, {210, 0, 0}, {230, 230, 230}};
      const auto& c = colours[(bottom ? 2 : 0) + (right ? 1 : 0)];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  return img;
}

std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> img(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.size(); ++i) img[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng());
  return img;
}

}  // namespace clienttest
