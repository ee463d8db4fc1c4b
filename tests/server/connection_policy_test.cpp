// The stateless rules of a host connection: IP allow-list, permissions,
// session scope and option filters, the peer-ID patterns, the login proof,
// the scope digest and the peer colour.
#include <gtest/gtest.h>

#include <functional>

#include "server/connection/connection_policy.h"
#include "server/features/file_records.h"
#include "server_test_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/password_proof.h"

namespace servertest {
namespace {

namespace cn = server::connection;
namespace ft = server::features;

class ConnectionPolicyTest : public ServerEnvTest {
 protected:
  void set(const std::string& key, const std::string& value) { cfg::Config::set_option(key, value); }
};

TEST(ConnectionPolicy, IpAllowList) {
  struct Case {
    const char* list;
    const char* ip;
    bool allowed;
  } cases[] = {
      {"", "203.0.113.9", true},
      {" , ,", "203.0.113.9", true},
      {" 10.0.0.0/8 , ,192.168.1.5", "10.1.2.3", true},
      {" 10.0.0.0/8 , ,192.168.1.5", "192.168.1.5", true},
      {" 10.0.0.0/8 , ,192.168.1.5", "192.168.1.6", false},
      {"192.168.1.9,0.0.0.0", "8.8.8.8", true},
      {"10.0.0.0/255.0.0.0", "10.200.0.1", true},
      {"10.0.0.0/255.0.0.0", "11.0.0.1", false},
      {"10.0.0.0/255.0.255.0", "10.0.0.1", false},  // not a contiguous mask: matches nothing
      {"192.168.0.0/16", "192.168.77.1", true},
      {"192.168", "192.168.3.4", true},  // missing octets give a shorter prefix
      {"192.168.1.0/33", "192.168.1.1", false},
      {"not-an-ip", "192.168.1.1", false},
      // Taken by the settings' IPv6 pattern, unreadable here: matches nothing.
      {"abcdabcd::1", "::1", false},
      {"abcdabcd::1,127.0.0.1", "127.0.0.1", true},
      {"2001:db8::/32", "2001:db8:5::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"10.0.0.0/8", "::1", false},
      {"fe80::/10", "fe80::1%eth0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cn::ip_allowed(c.list, c.ip), c.allowed) << c.list << " / " << c.ip;
}

TEST_F(ConnectionPolicyTest, PermissionsFollowControlBitsThenAccessModeThenOption) {
  auto cp = [](std::uint64_t word) {
    jqb::ControlPermissions p;
    p.set_permissions(word);
    return std::optional<jqb::ControlPermissions>(p);
  };
  // Unset "enable-" options grant.
  EXPECT_TRUE(cn::permission_enabled("enable-clipboard", std::nullopt));
  set("enable-clipboard", "N");
  EXPECT_FALSE(cn::permission_enabled("enable-clipboard", std::nullopt));
  set("enable-clipboard", "n");
  EXPECT_TRUE(cn::permission_enabled("enable-clipboard", std::nullopt));

  set("access-mode", "full");
  EXPECT_FALSE(cn::permission_enabled("enable-keyboard", cp(1)));  // field 1 refuses even with "full"
  EXPECT_TRUE(cn::permission_enabled("enable-keyboard", cp(0)));
  EXPECT_TRUE(cn::permission_enabled("enable-keyboard", cp(3)));
  set("access-mode", "view");
  set("enable-keyboard", "Y");
  EXPECT_FALSE(cn::permission_enabled("enable-keyboard", std::nullopt));
  EXPECT_TRUE(cn::permission_enabled("enable-keyboard", cp(2)));
  // Each key owns its own field.
  EXPECT_TRUE(cn::permission_enabled("enable-privacy-mode", cp(2ull << 24)));
  EXPECT_TRUE(cn::permission_enabled("enable-tunnel", cp(2ull << 14)));
  EXPECT_FALSE(cn::permission_enabled("enable-terminal", cp(2ull << 14)));
  set("access-mode", "");
  EXPECT_FALSE(cn::permission_enabled("enable-camera", cp(1ull << 10)));
  EXPECT_TRUE(cn::permission_enabled("enable-camera", cp(1ull << 22)));  // bits 22-23 belong to no key
  // Terminal and tunnel stay on by default, as peers and stored files expect.
  EXPECT_TRUE(cn::permission_enabled("enable-terminal", std::nullopt));
  EXPECT_TRUE(cn::permission_enabled("enable-tunnel", std::nullopt));
}

jqb::Message misc_option(const std::function<void(jqb::OptionMessage&)>& fill) {
  jqb::Message m;
  fill(*m.mutable_misc()->mutable_option());
  return m;
}

TEST(ConnectionPolicy, SessionScopeNames) {
  jqb::Message key;
  key.mutable_key_event();
  jqb::Message mouse;
  mouse.mutable_mouse_event();
  jqb::Message refresh;
  refresh.mutable_misc()->set_refresh_video(true);
  jqb::Message chat;
  chat.mutable_misc()->mutable_chat_message()->set_text("hi");
  jqb::Message close;
  close.mutable_misc()->set_close_reason("bye");
  jqb::Message empty;
  jqb::Message empty_misc;
  empty_misc.mutable_misc();
  jqb::Message restart;
  restart.mutable_misc()->set_restart_remote_device(true);
  jqb::Message hash;
  hash.mutable_hash();
  jqb::Message td;
  td.mutable_test_delay();
  jqb::Message pfc;
  pfc.mutable_port_forward_channel();
  auto fps_only = misc_option([](auto& o) { o.set_custom_fps(30); });
  auto fps_and_cursor = misc_option([](auto& o) {
    o.set_custom_fps(30);
    o.set_show_remote_cursor(jqb::OptionMessage::Yes);
  });
  auto decoding_only = misc_option([](auto& o) { o.mutable_supported_decoding()->set_ability_vp9(1); });
  auto persistent = misc_option([](auto& o) { o.set_terminal_persistent(jqb::OptionMessage::Yes); });

  using Opt = std::optional<std::string>;
  struct Case {
    cn::ConnType kind;
    const jqb::Message* msg;
    Opt name;
  } cases[] = {
      {cn::ConnType::Unknown, &key, "session.auth_type"},
      {cn::ConnType::Unknown, &empty, "session.auth_type"},
      {cn::ConnType::Unknown, &td, std::nullopt},
      {cn::ConnType::Unknown, &close, std::nullopt},
      {cn::ConnType::Remote, &key, std::nullopt},
      {cn::ConnType::FileTransfer, &key, "key_event"},
      {cn::ConnType::FileTransfer, &refresh, std::nullopt},
      {cn::ConnType::FileTransfer, &decoding_only, std::nullopt},
      {cn::ConnType::FileTransfer, &chat, "misc.chat_message"},
      {cn::ConnType::FileTransfer, &empty, "empty"},
      {cn::ConnType::FileTransfer, &empty_misc, "misc.empty"},
      {cn::ConnType::FileTransfer, &restart, "misc.other"},
      {cn::ConnType::FileTransfer, &hash, "message.other"},
      {cn::ConnType::PortForward, &pfc, std::nullopt},
      {cn::ConnType::PortForward, &mouse, "mouse_event"},
      {cn::ConnType::ViewCamera, &fps_only, std::nullopt},
      {cn::ConnType::ViewCamera, &fps_and_cursor, "misc.option"},
      {cn::ConnType::ViewCamera, &mouse, std::nullopt},
      {cn::ConnType::Terminal, &chat, std::nullopt},
      {cn::ConnType::Terminal, &mouse, "mouse_event"},
      {cn::ConnType::Terminal, &persistent, std::nullopt},
      {cn::ConnType::Terminal, &fps_only, "misc.option"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cn::out_of_scope_message(c.kind, *c.msg), c.name)
        << "kind " << int(cn::conn_type_number(c.kind)) << ": " << c.msg->ShortDebugString();
  }
  const char* names[] = {"remote", "file_transfer", "port_forward", "view_camera", "terminal", "unknown", "unknown"};
  for (std::uint8_t k = 0; k < 7; ++k) EXPECT_EQ(cn::session_kind_name(static_cast<cn::ConnType>(k)), names[k]);
}

TEST(ConnectionPolicy, OptionFilters) {
  jqb::OptionMessage in;
  in.set_image_quality(static_cast<jqb::ImageQuality>(1));
  in.set_custom_fps(-5);
  in.set_custom_image_quality(50);
  in.set_disable_audio(static_cast<jqb::OptionMessage::BoolOption>(7));
  auto cam = cn::filter_option_for_view_camera(in);
  ASSERT_TRUE(cam.option);
  EXPECT_EQ(cam.option->image_quality(), 0);
  EXPECT_EQ(cam.option->custom_fps(), 0);
  EXPECT_EQ(cam.option->custom_image_quality(), 50);
  EXPECT_EQ(cam.option->disable_audio(), 0);
  EXPECT_FALSE(cam.dropped);
  in.set_block_input(jqb::OptionMessage::No);
  EXPECT_EQ(cn::filter_option_for_view_camera(in).dropped, "login.option");
  EXPECT_FALSE(cn::filter_option_for_view_camera(jqb::OptionMessage()).option);

  jqb::OptionMessage term;
  term.set_terminal_persistent(jqb::OptionMessage::Yes);
  term.mutable_supported_decoding()->set_ability_vp9(1);
  auto t = cn::filter_option_for_terminal(term);
  ASSERT_TRUE(t.option);
  EXPECT_EQ(t.option->terminal_persistent(), jqb::OptionMessage::Yes);
  EXPECT_FALSE(t.option->has_supported_decoding());
  EXPECT_EQ(t.dropped, "login.option");
  term.clear_supported_decoding();
  term.set_terminal_persistent(static_cast<jqb::OptionMessage::BoolOption>(3));
  t = cn::filter_option_for_terminal(term);
  EXPECT_FALSE(t.option);
  EXPECT_EQ(t.dropped, "login.option");
  EXPECT_FALSE(cn::scope_login_option(cn::ConnType::Remote, term));
}

TEST(ConnectionPolicy, WildcardPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"12345*", "123456789", true}, {"12345*", "12345", true},  {"1?3", "123", true},
      {"1?3", "13", false},          {"1?3", "1234", false},     {"*", "", true},
      {"", "", true},                {"?", "", false},           {"ABC*", "abcdef", true},
      {"abc", " ABC ", true},        {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"ÄBC", "äbc", true},          {"*ß", "straß", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cn::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(ConnectionPolicy, LoginProofDigestAndColour) {
  namespace pp = vexo_common::password_proof;
  const auto inner = pp::sha256_concat("secret", "salty");
  const auto proof = pp::sha256_concat(pp::as_view(inner), "abc234");
  const std::string p(pp::as_view(proof));
  EXPECT_TRUE(pp::check_password(p, "secret", "salty", "abc234"));
  EXPECT_TRUE(pp::check_proof(p, inner, "abc234"));
  EXPECT_FALSE(pp::check_password(p, "secret", "salty", "abc235"));
  EXPECT_FALSE(pp::check_password(p + "x", "secret", "salty", "abc234"));  // 33 bytes
  EXPECT_FALSE(pp::check_password(p.substr(0, 31), "secret", "salty", "abc234"));
  EXPECT_FALSE(pp::check_password(p, "", "salty", "abc234"));

  jqb::LoginRequest a;
  a.set_my_id("123");
  a.mutable_port_forward()->set_host("h");
  a.mutable_port_forward()->set_port(22);
  jqb::LoginRequest b = a;
  b.mutable_port_forward()->set_multiplex(true);
  EXPECT_NE(cn::login_scope_digest(a), cn::login_scope_digest(b));
  jqb::LoginRequest ft1;
  ft1.set_my_id("123");
  ft1.mutable_file_transfer()->set_dir("/tmp");
  jqb::LoginRequest ft2 = ft1;
  ft2.mutable_file_transfer()->set_show_hidden(true);  // not part of the scope
  EXPECT_EQ(cn::login_scope_digest(ft1), cn::login_scope_digest(ft2));
  jqb::LoginRequest remote;
  remote.set_my_id("123");
  EXPECT_NE(cn::login_scope_digest(ft1), cn::login_scope_digest(remote));

  EXPECT_EQ(cn::peer_color("abc", ""), 0xFF017862u);
  EXPECT_EQ(cn::peer_color("", ""), 0xFF000000u);
  EXPECT_EQ(cn::peer_color("ab", "c"), cn::peer_color("abc", ""));
  EXPECT_NE(cn::peer_color("123", "Linux"), cn::peer_color("123", "Windows"));
  EXPECT_EQ(vexo_common::version_to_number("1.5.3"), 1005030);
}

TEST(ConnectionPolicy, DialledAddresses) {
  for (const char* yes :
       {"1.2.3.4", "001.2.3.4", "1.2.3.4:21118", "2001:db8::1", "[2001:db8::1]:21118", "host.example.org:22",
        "A.B.cd:1", "my-host.lan:65535", "localhost:22", "hostb:21118"}) {
    EXPECT_TRUE(cn::is_ip_or_domain_port(yes)) << yes;
  }
  // The address forms are those peers send: an address written with a
  // leading "::" is not one of them.
  for (const char* no : {"123456789", "host.example.org", "1.2.3.256", "", "[2001:db8::1]", "::1", "1.2.3.4:",
                         "host.example.c0m:22", "x.y.zz:123456", "-a.example.org:1", "localhost", "2130706433:22"}) {
    EXPECT_FALSE(cn::is_ip_or_domain_port(no)) << no;
  }
}

TEST(ConnectionPolicy, FileRenameLogAndOneWayRefusal) {
  EXPECT_EQ((ft::FileRenameLog{7, "a.txt", "b.txt"}.to_json()), R"({"connId":7,"path":"a.txt","newName":"b.txt"})");
  EXPECT_EQ((ft::FileRenameLog{1, std::string("\xff"), "b"}.to_json()), "");  // not UTF-8: empty text

  const auto refusal = ft::one_way_file_transfer_refusal(12);
  EXPECT_EQ(refusal.file_response().error().id(), 12);
  EXPECT_EQ(refusal.file_response().error().error(), "one-way-file-transfer-tip");
  EXPECT_EQ(refusal.file_response().error().file_num(), 0);

  struct Case {
    std::function<void(jqb::FileAction&)> set;
    std::optional<std::int32_t> refused;
  } cases[] = {
      {[](jqb::FileAction& a) { a.mutable_send()->set_id(1); }, 1},
      {[](jqb::FileAction& a) { a.mutable_create()->set_id(2); }, 2},
      {[](jqb::FileAction& a) { a.mutable_remove_dir()->set_id(3); }, 3},
      {[](jqb::FileAction& a) { a.mutable_remove_file()->set_id(4); }, 4},
      {[](jqb::FileAction& a) { a.mutable_rename()->set_id(5); }, 5},
      {[](jqb::FileAction& a) { a.mutable_receive()->set_id(6); }, std::nullopt},
      {[](jqb::FileAction& a) { a.mutable_read_dir(); }, std::nullopt},
      {[](jqb::FileAction& a) { a.mutable_all_files(); }, std::nullopt},
      {[](jqb::FileAction& a) { a.mutable_cancel()->set_id(9); }, std::nullopt},
      {[](jqb::FileAction& a) { a.mutable_send_confirm(); }, std::nullopt},
      {[](jqb::FileAction& a) { a.mutable_read_empty_dirs(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    jqb::FileAction a;
    c.set(a);
    EXPECT_EQ(ft::one_way_refused_action_id(a), c.refused) << a.ShortDebugString();
  }
}

}  // namespace
}  // namespace servertest
