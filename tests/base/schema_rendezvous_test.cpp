// Byte-exact checks of the generated rendezvous schema code.
#include "rendezvous.pb.h"
#include "schema_test_util.h"

namespace {

using namespace schema_test;
using RM = jqb::RendezvousMessage;
#define FF9 "ff ff ff ff ff ff ff ff ff"

TEST(RendezvousSchemaWire, EncodesAndDecodesExactly) {
  const WireCase cases[] = {
      {"no kind", make<RM>([](auto&) {}), ""},
      {"default fetch_local_addr", make<RM>([](auto& m) { m.mutable_fetch_local_addr(); }), "62 00"},
      {"default online_response", make<RM>([](auto& m) { m.mutable_online_response(); }), "c2 01 00"},
      {"register_peer 7",
       make<RM>([](auto& m) {
         m.mutable_register_peer()->set_id("7");
         m.mutable_register_peer()->set_serial(1);
       }),
       "32 05 0a 01 37 10 01"},
      {"register_peer abc",
       make<RM>([](auto& m) {
         m.mutable_register_peer()->set_id("abc");
         m.mutable_register_peer()->set_serial(1);
       }),
       "32 07 0a 03 61 62 63 10 01"},
      {"request_pk true", make<RM>([](auto& m) { m.mutable_register_peer_response()->set_request_pk(true); }),
       "3a 02 10 01"},
      {"request_pk false", make<RM>([](auto& m) { m.mutable_register_peer_response(); }), "3a 00"},
      {"nat_type member at default",
       make<RM>([](auto& m) { m.mutable_punch_hole_response()->set_nat_type(jqb::UNKNOWN_NAT); }), "5a 02 28 00"},
      {"is_local member false", make<RM>([](auto& m) { m.mutable_punch_hole_response()->set_is_local(false); }),
       "5a 02 30 00"},
      {"punch hole refused",
       make<RM>([](auto& m) {
         auto* r = m.mutable_punch_hole_response();
         r->set_failure(jqb::PunchHoleResponse::OFFLINE);
         r->set_relay_server("r");
         r->set_is_local(true);
       }),
       "5a 07 18 02 22 01 72 30 01"},
      {"undeclared failure",
       make<RM>([](auto& m) {
         m.mutable_punch_hole_response()->set_failure(static_cast<jqb::PunchHoleResponse::Failure>(1));
       }),
       "5a 02 18 01"},
      {"empty relay id", make<RM>([](auto& m) { m.mutable_relay_response()->set_id(""); }), "9a 01 02 22 00"},
      {"no_register_device", make<RM>([](auto& m) { m.mutable_register_pk()->set_no_register_device(true); }),
       "7a 02 28 01"},
      {"negative udp_port", make<RM>([](auto& m) { m.mutable_punch_hole_request()->set_udp_port(-1); }),
       "42 0b 38 " FF9 " 01"},
      {"key exchange version 2^31", make<RM>([](auto& m) { m.mutable_key_exchange()->set_version(0x80000000u); }),
       "ca 01 06 10 80 80 80 80 08"},
      {"test_nat_request serial 0", make<RM>([](auto& m) { m.mutable_test_nat_request(); }), "a2 01 00"},
      {"register_pk_response",
       make<RM>([](auto& m) {
         m.mutable_register_pk_response()->set_result(jqb::RegisterPkResponse::OK);
         m.mutable_register_pk_response()->set_keep_alive(-1);
       }),
       "82 01 0b 10 " FF9 " 01"},
      {"undeclared result",
       make<RM>([](auto& m) {
         m.mutable_register_pk_response()->set_result(static_cast<jqb::RegisterPkResponse::Result>(1));
       }),
       "82 01 02 08 01"},
      {"control permissions",
       make<RM>([](auto& m) { m.mutable_punch_hole()->mutable_control_permissions()->set_permissions(5); }),
       "4a 04 42 02 08 05"},
      {"empty control permissions",
       make<RM>([](auto& m) { m.mutable_fetch_local_addr()->mutable_control_permissions(); }), "62 02 22 00"},
      {"test nat response",
       make<RM>([](auto& m) {
         m.mutable_test_nat_response()->set_port(21116);
         m.mutable_test_nat_response()->mutable_cu()->set_serial(2);
       }),
       "aa 01 08 08 fc a4 01 12 02 08 02"},
      {"absent cu", make<RM>([](auto& m) { m.mutable_test_nat_response(); }), "aa 01 00"},
      {"empty cu", make<RM>([](auto& m) { m.mutable_test_nat_response()->mutable_cu(); }), "aa 01 02 12 00"},
      {"configure update",
       make<RM>([](auto& m) {
         m.mutable_configure_update()->set_serial(3);
         m.mutable_configure_update()->add_rendezvous_servers("s1");
       }),
       "72 06 08 03 12 02 73 31"},
      {"online request",
       make<RM>([](auto& m) {
         auto* r = m.mutable_online_request();
         r->set_id("a");
         r->add_peers("b");
         r->add_peers("c");
       }),
       "ba 01 09 0a 01 61 12 01 62 12 01 63"},
      {"http proxy request",
       make<RM>([](auto& m) {
         auto* r = m.mutable_http_proxy_request();
         r->set_method("GET");
         r->set_path("/a");
         auto* h = r->add_headers();
         h->set_name("a");
         h->set_value("b");
       }),
       "da 01 11 0a 03 47 45 54 12 02 2f 61 1a 06 0a 01 61 12 01 62"},
      {"health check kind", make<RM>([](auto& m) { m.mutable_hc()->set_token("t"); }), "d2 01 03 0a 01 74"},
      {"ice candidate kind", make<RM>([](auto& m) { m.mutable_ice_candidate()->set_candidate("c"); }),
       "ea 01 03 22 01 63"},
  };
  check_cases(cases, expect_wire);
}

// The generated writer puts the member (field 4) before field 6; the vector
// writes it after all plain fields. Readers accept either order.
TEST(RendezvousSchemaWire, RelayResponseMemberLastVectorDecodes) {
  RM m;
  auto* r = m.mutable_relay_response();
  r->set_uuid("u");
  r->set_refuse_reason("z");
  r->set_id("x");
  expect_decodes_reordered(m, "9a 01 09 12 01 75 32 01 7a 22 01 78");
}

TEST(RendezvousSchemaWire, LaterKindOrMemberReplacesEarlier) {
  RM two_kinds;
  two_kinds.mutable_register_peer_response();
  expect_decodes_to(two_kinds, "32 00 3a 00");

  RM id_then_pk;
  id_then_pk.mutable_relay_response()->set_uuid("u");
  id_then_pk.mutable_relay_response()->set_pk("y");
  expect_decodes_to(id_then_pk, "9a 01 09 12 01 75 22 01 78 2a 01 79");
  EXPECT_EQ(id_then_pk.relay_response().union_case(), jqb::RelayResponse::kPk);
}

TEST(RendezvousSchemaWire, UnknownFieldsAreKeptAndWrittenAfterKnownOnes) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"3a 04 08 01 10 01", "3a 04 10 01 08 01"},  // field 1 of RegisterPeerResponse
      {"9a 01 06 12 01 75 42 01 61", "9a 01 06 12 01 75 42 01 61"},  // field 8 of RelayResponse
      {"f2 01 00", "f2 01 00"},  // field 30 at the top level selects no kind
      {"30 01", "30 01"},        // a kind's number with the varint wire type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    RM m;
    ASSERT_TRUE(m.ParseFromString(hex(c.in)));
    EXPECT_EQ(to_hex(m.SerializeAsString()), c.out);
  }
  RM top;
  ASSERT_TRUE(top.ParseFromString(hex("f2 01 00")));
  EXPECT_EQ(top.union_case(), RM::UNION_NOT_SET);
}

}  // namespace
