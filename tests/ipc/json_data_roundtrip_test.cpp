// Every variant of Data written and read back; exact texts where the format
// fixes them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "ipc/data.h"

namespace ipc {
namespace {

using namespace data;

TrustedDeviceId id_of(uint8_t b) {
  TrustedDeviceId id{};
  id.fill(b);
  return id;
}

struct Case {
  Data value;
  std::string text;  // empty: only the round trip is checked
};

Login sample_login() {
  Login l;
  l.id = 3;
  l.peer_id = "123456789";
  l.name = "Studio PC";
  l.authorized = true;
  l.keyboard = l.clipboard = l.audio = l.file = l.file_transfer_enabled = l.restart = true;
  return l;
}

ConfigPair sample_config_pair() {
  ConfigPair p;
  p.first.enc_id = "00abc";
  p.first.password = "stored";
  p.first.salt = "s";
  p.first.key_pair = {Bytes(64, 7), Bytes(32, 9)};
  p.first.key_confirmed = true;
  p.first.keys_confirmed = {{"rs.example", true}};
  p.second.rendezvous_server = "rs.example:21116";
  p.second.nat_type = 1;
  p.second.serial = -7;
  p.second.trusted_devices_v2 = TomlValue{TomlValue::Table{
      {"grants", TomlValue{TomlValue::Array{TomlValue{int64_t{1}}, TomlValue{2.5}, TomlValue{std::string("x")}}}},
      {"at", TomlValue{TomlDatetime{"1979-05-27T07:32:00Z"}}},
      {"on", TomlValue{true}}}};
  p.second.socks = Socks5Server{"socks5://127.0.0.1:1080", "u", "p"};
  p.second.options = {{"allow-websocket", "Y"}};
  return p;
}

DmabufDesc sample_dmabuf() {
  DmabufDesc d;
  d.buffer_id = 18446744073709551615ull;
  d.width = 1920;
  d.height = 1080;
  d.format = 0x34325258;
  d.modifier = 72057594037927937ull;
  d.fb_id = 77;
  d.num_planes = 1;
  d.offsets = {0, 0, 0, 0};
  d.pitches = {7680, 0, 0, 0};
  d.has_fd = true;
  d.plane_rotation = 1;
  d.cursor_pos = std::pair<int32_t, int32_t>{-5, 10};
  return d;
}

std::vector<Case> cases() {
  DrmDisplayInfo dp1{"DP-1 \"main\"\n", 51, -1920, 0, 1920, 1080, true, "/dev/dri/renderD128", "/dev/dri/card0", true};
  return {
      {sample_login(),
       R"({"t":"Login","c":{"id":3,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,)"
       R"("peer_id":"123456789","name":"Studio PC","avatar":"","authorized":true,"port_forward":"","keyboard":true,)"
       R"("clipboard":true,"audio":true,"file":true,"file_transfer_enabled":true,"restart":true,"recording":false,)"
       R"("block_input":false,"privacy_mode":false,"from_switch":false}})"},
      {ChatMessage{"hello"}, R"({"t":"ChatMessage","c":{"text":"hello"}})"},
      {ChatMessage{"", 480}, R"({"t":"ChatMessage","c":{"text":"","dropped":480}})"},
      {SwitchPermission{"audio", false}, R"({"t":"SwitchPermission","c":{"name":"audio","enabled":false}})"},
      {SystemInfo{}, R"({"t":"SystemInfo","c":null})"},
      {ClickTime{-5}, R"({"t":"ClickTime","c":-5})"},
      {MouseMoveTime{0}, R"({"t":"MouseMoveTime","c":0})"},
      {Authorize{}, R"({"t":"Authorize"})"},
      {Close{}, R"({"t":"Close"})"},
      {UserSid{1000}, R"({"t":"UserSid","c":1000})"},
      {OnlineStatus{std::pair<int64_t, bool>{-1, true}}, R"({"t":"OnlineStatus","c":[-1,true]})"},
      {Config{"allow-websocket", std::nullopt}, R"({"t":"Config","c":["allow-websocket",null]})"},
      {Options{std::unordered_map<std::string, std::string>{{"lang", "de"}}}, R"({"t":"Options","c":{"lang":"de"}})"},
      {NatType{}, R"({"t":"NatType","c":null})"},
      {ConfirmedKey{std::pair<Bytes, Bytes>{Bytes{1, 2}, Bytes{255}}}, R"({"t":"ConfirmedKey","c":[[1,2],[255]]})"},
      {RawMessage{Bytes{0, 10, 255}}, R"({"t":"RawMessage","c":[0,10,255]})"},
      {Socks{Socks5Server{"proxy.example:1080", "user", "pw"}},
       R"({"t":"Socks","c":{"proxy":"proxy.example:1080","username":"user","password":"pw"}})"},
      {data::FS{fs_request::NewWrite{"/tmp", 7, 0, {{"a", 12}, {"b", 300}}, true, 312, 3}},
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/tmp","id":7,"file_num":0,"files":[["a",12],["b",300]],)"
       R"("overwrite_detection":true,"total_size":312,"conn_id":3}}})"},
      {Test{}, R"({"t":"Test"})"},
      {SyncConfig{Boxed<ConfigPair>(sample_config_pair())}, ""},
      {ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})"},
      {data::PrivacyModeState{3, ipc::PrivacyModeState::OffByPeer, "privacy_mode_impl_virtual_display"},
       R"({"t":"PrivacyModeState","c":[3,{"t":"OffByPeer"},"privacy_mode_impl_virtual_display"]})"},
      {TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})"},
      {Deployed{}, R"({"t":"Deployed"})"},
      {Keyboard{keyboard::KeyDown{InputKey::named(Key::Shift)}}, R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})"},
      {KeyboardResponse{keyboard_response::GetKeyState{true}},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
      {data::Mouse{mouse::Down{MouseButton::Left}}, R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {Control{control::Resolution{0, 799, 0, 599}},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":799,"miny":0,"maxy":599}}})"},
      {Theme{"a\"b\\c\n\x01\xC3\xA9/"}, "{\"t\":\"Theme\",\"c\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9/\"}"},
      {Language{"de"}, R"({"t":"Language","c":"de"})"},
      {Empty{}, R"({"t":"Empty"})"},
      {Disconnected{}, R"({"t":"Disconnected"})"},
      {data::DataPortableService{portable::Pointer{Bytes{8, 1}, -1}},
       R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[8,1],-1]}})"},
      {SwitchSidesRequest{"123456789"}, R"({"t":"SwitchSidesRequest","c":"123456789"})"},
      {SwitchSidesUuid{"a", "b", SwitchUuidAction::Check, std::nullopt},
       R"({"t":"SwitchSidesUuid","c":["a","b","Check",null]})"},
      {SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})"},
      {UrlLink{"link text"}, R"({"t":"UrlLink","c":"link text"})"},
      {VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})"},
      {StartVoiceCall{}, R"({"t":"StartVoiceCall"})"},
      {VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})"},
      {CloseVoiceCall{"ended"}, R"({"t":"CloseVoiceCall","c":"ended"})"},
      {FileTransferLog{"name", "value"}, R"({"t":"FileTransferLog","c":["name","value"]})"},
      {CmErr{"some error"}, R"({"t":"CmErr","c":"some error"})"},
      {ReadJobInitResult{5, 0, false, 2, Bytes{8, 5, 18, 4, 47, 116, 109, 112}},
       R"({"t":"ReadJobInitResult","c":{"id":5,"file_num":0,"include_hidden":false,"conn_id":2,)"
       R"("result":{"Ok":[8,5,18,4,47,116,109,112]}}})"},
      // The block's bytes never enter the JSON; they come back empty.
      {FileBlockFromCM{5, 1, {}, true, 2}, R"({"t":"FileBlockFromCM","c":{"id":5,"file_num":1,"compressed":true,"conn_id":2}})"},
      {FileReadDone{5, 1, 2}, R"({"t":"FileReadDone","c":{"id":5,"file_num":1,"conn_id":2}})"},
      {FileReadError{5, 0, "skipped", 2}, R"({"t":"FileReadError","c":{"id":5,"file_num":0,"err":"skipped","conn_id":2}})"},
      {FileDigestFromCM{5, 1, 1700000000, 4096, false, 2},
       R"({"t":"FileDigestFromCM","c":{"id":5,"file_num":1,"last_modified":1700000000,"file_size":4096,)"
       R"("is_resume":false,"conn_id":2}})"},
      {AllFilesResult{9, 2, "/tmp", std::string("too many files")},
       R"({"t":"AllFilesResult","c":{"id":9,"conn_id":2,"path":"/tmp","result":{"Err":"too many files"}}})"},
      {CheckHwcodec{}, R"({"t":"CheckHwcodec"})"},
      {VideoConnCount{2}, R"({"t":"VideoConnCount","c":2})"},
      {WaylandScreencastRestoreToken{"key", "get"}, R"({"t":"WaylandScreencastRestoreToken","c":["key","get"]})"},
      {HwCodecConfig{std::string("{\"signature\":1}")}, R"({"t":"HwCodecConfig","c":"{\"signature\":1}"})"},
      {TrustedDeviceManagement{trusted_device::Renew{{id_of(1), id_of(255)}}}, ""},
      {TrustedDeviceResponse{TrustedDeviceResult{trusted_device::Done{}}},
       R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done"}})"},
      {SecurityConfigError{"reason"}, R"({"t":"SecurityConfigError","c":"reason"})"},
      {InstallOption{std::pair<std::string, std::string>{"a", "b"}}, R"({"t":"InstallOption","c":["a","b"]})"},
      {ControllingSessionCount{2}, R"({"t":"ControllingSessionCount","c":2})"},
      {TerminalSessionCount{0}, R"({"t":"TerminalSessionCount","c":0})"},
      {SocksWs{Boxed<std::pair<std::optional<Socks5Server>, std::string>>({std::nullopt, "Y"})},
       R"({"t":"SocksWs","c":[null,"Y"]})"},
      {Whiteboard{"3-cursor", Cursor{100.0f, 20.5f, 4294901760u, 0, "label"}},
       R"({"t":"Whiteboard","c":["3-cursor",{"t":"Cursor","c":{"t":"Cursor","x":100.0,"y":20.5,)"
       R"("argb":4294901760,"btns":0,"text":"label"}}]})"},
      {ControlPermissionsRemoteModify{false}, R"({"t":"ControlPermissionsRemoteModify","c":false})"},
      {CmWindowClosed{}, R"({"t":"CmWindowClosed"})"},
      {DrmHello{true}, R"({"t":"DrmHello","c":{"wake":true}})"},
      {DrmStart{-1, true}, R"({"t":"DrmStart","c":{"display":-1,"need_cpu":true}})"},
      {DrmDisplayList{}, R"({"t":"DrmDisplayList","c":[]})"},
      {DrmDisplaysChanged{{dp1, DrmDisplayInfo{"HDMI-1", 0, 0, 0, 800, 600, false, "", "", false}}}, ""},
      {DrmFrame{640, 480, std::nullopt, std::nullopt},
       R"({"t":"DrmFrame","c":{"width":640,"height":480,"plane_rotation":null,"cursor_pos":null}})"},
      {DrmFrameDmabuf{sample_dmabuf()}, ""},
      {DrmCursor{7, 32, 32, 3, 4, false},
       R"({"t":"DrmCursor","c":{"id":7,"width":32,"height":32,"hotx":3,"hoty":4,"hot_measured":false}})"},
  };
}

TEST(DataJson, EveryVariantWritesItsTextAndReadsBack) {
  std::set<size_t> covered;
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.value.name()));
    covered.insert(c.value.index());
    const std::string text = c.value.to_json();
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    auto back = Data::deserialize(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    EXPECT_TRUE(*back == c.value) << text;
    // The byte form reads the same documents.
    auto bytes = Data::deserialize(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_TRUE(*bytes == c.value);
  }
  EXPECT_EQ(covered.size(), data_variant_names().size()) << "a variant has no round-trip case";
}

TEST(DataJson, NestedEnumsWriteTheirExactForms) {
  const std::vector<std::pair<Data, std::string>> texts = {
      {Keyboard{keyboard::KeyClick{InputKey::layout(U'a')}}, R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})"},
      {Keyboard{keyboard::KeyUp{InputKey::raw(66)}}, R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":66}}})"},
      {Keyboard{keyboard::Sequence{""}}, R"({"t":"Keyboard","c":{"t":"Sequence","c":""}})"},
      {data::Mouse{mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {data::DataPortableService{portable::ConnCount{}}, R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {data::DataPortableService{portable::Mouse{{}, 1, "", 2, true, false}},
       R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[],1,"",2,true,false]}})"},
      {data::FS{fs_request::ReadDir{"/tmp", false}}, R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}}})"},
      {data::FS{fs_request::SendConfirm{Bytes{8, 7, 16, 2, 24, 1}}}, R"({"t":"FS","c":{"t":"SendConfirm","c":[8,7,16,2,24,1]}})"},
      {data::FS{fs_request::WriteBlock{7, 1, {}, false}},
       R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":7,"file_num":1,"data":[],"compressed":false}}})"},
      {data::FS{fs_request::Rename{1, "/a", "b"}}, R"({"t":"FS","c":{"t":"Rename","c":{"id":1,"path":"/a","new_name":"b"}}})"},
      {Whiteboard{"3-cursor", custom_event::Exit{}}, R"({"t":"Whiteboard","c":["3-cursor",{"t":"Exit"}]})"},
      {TrustedDeviceManagement{trusted_device::List{}}, R"({"t":"TrustedDeviceManagement","c":"List"})"},
      {TrustedDeviceResponse{TrustedDeviceResult{trusted_device::Devices{"[]"}}},
       R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Devices":"[]"}}})"},
      {TrustedDeviceResponse{std::string("Select at least one trusted device")},
       R"({"t":"TrustedDeviceResponse","c":{"Err":"Select at least one trusted device"}})"},
      {ReadJobInitResult{1, 0, false, 2, std::string("x")},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":0,"include_hidden":false,"conn_id":2,"result":{"Err":"x"}}})"},
      {ReadJobInitResult{1, 0, false, 2, Bytes{}},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":0,"include_hidden":false,"conn_id":2,"result":{"Ok":[]}}})"},
      {DrmFrameDmabuf{DmabufDesc{}},
       R"({"t":"DrmFrameDmabuf","c":{"buffer_id":0,"width":0,"height":0,"format":0,"modifier":0,"fb_id":0,)"
       R"("num_planes":0,"offsets":[0,0,0,0],"pitches":[0,0,0,0],"hdr_eotf":0,"hdr_max_nits":0,"has_fd":false,)"
       R"("plane_rotation":null,"cursor_pos":null}})"},
  };
  for (const auto& [value, text] : texts) {
    EXPECT_EQ(value.to_json(), text);
    auto back = Data::deserialize(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == value) << text;
  }
}

TEST(DataJson, EveryKeyAndButtonRoundTrips) {
  for (size_t i = 0; i < kKeyCount; ++i) {
    InputKey k = InputKey::named(static_cast<Key>(i));
    if (k.key == Key::Layout) k = InputKey::layout(U'\U0001F600');
    if (k.key == Key::Raw) k = InputKey::raw(65535);
    Data msg = Keyboard{keyboard::GetKeyState{k}};
    auto back = Data::deserialize(msg.to_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == msg) << msg.to_json();
    if (i < static_cast<size_t>(Key::Layout)) {
      EXPECT_EQ(msg.to_json(), R"({"t":"Keyboard","c":{"t":"GetKeyState","c":")" + std::string(key_names()[i]) + "\"}}");
    }
  }
  EXPECT_EQ(key_names()[10], "F10");  // F10 to F12 follow F1
  EXPECT_EQ(key_names()[13], "F2");
  for (size_t i = 0; i < mouse_button_names().size(); ++i) {
    Data msg = data::Mouse{mouse::Click{static_cast<MouseButton>(i)}};
    auto back = Data::deserialize(msg.to_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == msg);
  }
}

TEST(DataJson, ConfigRecordsLeaveOutEmptyFields) {
  ConfigPair p;
  p.first.enc_id = "e";
  const std::string text = Data(SyncConfig{Boxed<ConfigPair>(p)}).to_json();
  EXPECT_EQ(text,
            R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,)"
            R"("keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","socks":null,)"
            R"("options":{}}]})");
  auto back = Data::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == Data(SyncConfig{Boxed<ConfigPair>(p)}));
}

TEST(DataJson, RealsUseTheShortestRoundTripForm) {
  const std::vector<std::pair<float, std::string>> reals = {
      {3.0f, "3.0"},       {0.1f, "0.1"},          {100.0f, "100.0"}, {1234567.0f, "1234567.0"},
      {1e13f, "1e13"},     {1e20f, "1e20"},        {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"}, {-0.0f, "-0.0"},        {12.34f, "12.34"}, {-2.0f, "-2.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [v, want] : reals) {
    Data msg = Whiteboard{"k", Cursor{v, 1.5f, 0, 0, ""}};
    const std::string text = msg.to_json();
    EXPECT_NE(text.find("\"x\":" + want + ","), std::string::npos) << text;
  }
  // A coordinate written as null does not read back.
  auto back = Data::deserialize(Data(Whiteboard{"k", Cursor{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, ""}}).to_json());
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().rfind("invalid type: unit value, expected f32", 0), 0u) << back.error();
}

TEST(DataJson, HwCodecConfigRecordText) {
  HwCodecConfigRecord rec{42, {{"h264_vaapi", HwCodecFormat::VP8, 50, HwDeviceType::Vaapi}}, {}};
  EXPECT_EQ(write_hwcodec_config(rec),
            R"({"signature":42,"ram_encode":[{"name":"h264_vaapi","format":"VP8","priority":50,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}],"ram_decode":[]})");
}

TEST(DataJson, DebugTextNamesFieldsAndHidesSecrets) {
  EXPECT_EQ(Data(Close{}).debug_text(), "Close");
  EXPECT_EQ(Data(data::Mouse{mouse::Refresh{}}).debug_text(), "Mouse(Refresh)");
  const std::string login = Data(sample_login()).debug_text();
  EXPECT_EQ(login.rfind("Login { id: 3, is_file_transfer: false", 0), 0u) << login;
  EXPECT_NE(login.find("from_switch: false }"), std::string::npos);
  EXPECT_NE(Data(FileBlockFromCM{1, 0, Bytes(10), false, 2}).debug_text().find("data: <10 bytes>"), std::string::npos);
  const std::string sync = Data(SyncConfig{Boxed<ConfigPair>(sample_config_pair())}).debug_text();
  EXPECT_EQ(sync.find("stored"), std::string::npos) << sync;
  EXPECT_EQ(Data(Socks{Socks5Server{"h", "u", "secret"}}).debug_text().find("secret"), std::string::npos);
  EXPECT_EQ(Data(Config{"permanent-password", "hunter2"}).debug_text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace ipc
