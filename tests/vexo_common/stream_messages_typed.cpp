// Typed sends of the wire schemas over a keyed stream; the receiver decodes
// the bytes with the schema codec.
#include "base/stream_messages.h"

#include <gtest/gtest.h>

#include "coro_assert.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

using namespace vexo_common;

TEST(StreamMessages, PeerAndRendezvousMessagesArriveDecodable) {
  asio::io_context io;
  async_util::block_on(io, [&]() -> Task<void> {
    // Port 0 lets the kernel pick a free port, which is read back from the listener for the
    // connect.
    auto listener = co_await tcp::new_listener(SocketAddr::v4({127, 0, 0, 1}, 0), false);
    CO_ASSERT_OK(listener);
    // The connect can finish before accept is called because the kernel completes the handshake
    // for a listening socket, so one coroutine can play both ends in turn.
    auto client = co_await tcp::connect_direct(SocketAddr::v4({127, 0, 0, 1}, listener->local_endpoint().port()),
                                               std::nullopt, 5000);
    CO_ASSERT_OK(client);
    auto server = co_await tcp::accept(*listener);
    CO_ASSERT_OK(server);
    secure::KeyExchangeTranscript t;
    t.initiator_public_key.assign(32, 1);
    t.acceptor_public_key.assign(32, 2);
    t.offered_version = t.chosen_version = 1;
    auto shared = secure::SecretKey::random();
    // Both ends need the same shared key and transcript; only the role flag differs, which pairs
    // each side's send key with the other's receive key.
    CO_ASSERT_OK(client->set_key(shared, true, t));
    CO_ASSERT_OK(server->set_key(shared, false, t));

    jqb::Message msg;
    msg.mutable_test_delay()->set_time(1234);
    CO_ASSERT_OK(co_await stream::send(*client, msg));
    jqb::RendezvousMessage rv;
    rv.mutable_register_peer()->set_id("123456789");
    CO_ASSERT_OK(co_await stream::send_rendezvous(*client, rv));

    auto first = co_await server->next();
    CO_ASSERT_MESSAGE(first);
    // The first dereference unwraps the Result, the second the optional that would be empty at the
    // end of the stream.
    auto decoded = base::protos::decode_message(
        std::string_view(reinterpret_cast<const char*>((*first)->data()), (*first)->size()));
    CO_ASSERT_OK(decoded);
    EXPECT_EQ(decoded->test_delay().time(), 1234);
    auto second = co_await server->next();
    CO_ASSERT_MESSAGE(second);
    // The decoder is picked by arrival order: the second message sent was the rendezvous one.
    auto decoded_rv = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>((*second)->data()), (*second)->size()));
    CO_ASSERT_OK(decoded_rv);
    EXPECT_EQ(decoded_rv->register_peer().id(), "123456789");
  }());
}
