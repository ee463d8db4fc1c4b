// What the reader of Data refuses, and with which text.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ipc/data.h"

namespace ipc {
namespace {

using namespace data;

// The reason part of a read error ("... at line L column C" stripped).
std::string reason(std::string_view text) {
  auto r = Data::deserialize(text);
  if (r.ok()) return "OK " + r->to_json();
  const std::string& e = r.error();
  const size_t at = e.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << e;
  return e.substr(0, at);
}

Data read_ok(std::string_view text) {
  auto r = Data::deserialize(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << r.error();
  return r.ok() ? *r : Data{};
}

struct Bad {
  std::string text;
  std::string reason;  // exact, or a prefix when it ends with "..."
};

void expect_reason(const Bad& b) {
  const std::string got = reason(b.text);
  if (b.reason.size() > 3 && b.reason.compare(b.reason.size() - 3, 3, "...") == 0)
    EXPECT_EQ(got.substr(0, b.reason.size() - 3), b.reason.substr(0, b.reason.size() - 3)) << b.text;
  else
    EXPECT_EQ(got, b.reason) << b.text;
}

TEST(DataJsonErrors, OneMalformedMessagePerVariant) {
  const std::vector<Bad> bad = {
      {R"({"t":"Login","c":[1]})", "invalid type: sequence, expected struct variant Data::Login"},
      {R"({"t":"ChatMessage","c":{}})", "missing field `text`"},
      {R"({"t":"SwitchPermission","c":{"name":"audio","enabled":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"SystemInfo","c":nul})", "expected ident"},
      {R"({"t":"ClickTime","c":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"t":"MouseMoveTime","c":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"Authorize","c":1})", "invalid type: integer `1`, expected unit variant Data::Authorize"},
      {R"({"t":"Close","c":0})", "invalid type: integer `0`, expected unit variant Data::Close"},
      {R"({"t":"UserSid","c":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"OnlineStatus","c":{}})", "invalid type: map, expected a tuple of size 2"},
      {R"({"t":"Config","c":null})", "invalid type: unit value, expected a tuple of size 2"},
      {R"({"t":"Options","c":[]})", "invalid type: sequence, expected a map"},
      {R"({"t":"NatType","c":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"ConfirmedKey","c":[[256],[]]})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"RawMessage","c":"AQI="})", "invalid type: string \"AQI=\", expected a sequence"},
      {R"({"t":"Socks","c":{"proxy":"a","proxy":"b"}})", "duplicate field `proxy`"},
      {R"({"t":"FS","c":{"t":"Cancelwrite","c":{"id":1}}})",
       "unknown variant `Cancelwrite`, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, "
       "`CreateDir`, `NewWrite`, `CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, "
       "`CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`"},
      {R"(["Test"])", "invalid length 1, expected adjacently tagged enum Data"},
      {R"({"t":"SyncConfig","c":[{}]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"ClipboardFileEnabled","c":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"t":"PrivacyModeState","c":[1,["OffUnknown"],"k"]})",
       "invalid length 1, expected adjacently tagged enum PrivacyModeState"},
      // A state's name is matched whole and by case; its index only within range.
      {R"({"t":"PrivacyModeState","c":[1,{"t":"offunknown"},"k"]})",
       "unknown variant `offunknown`, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown`"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"OffUnknown "},"k"]})",
       "unknown variant `OffUnknown `, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown`"},
      // An index is read only where a buffered content gives it as a number:
      // the array form inside content that came before its tag.
      {R"({"c":[1,[3,null],"k"],"t":"PrivacyModeState"})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"t":"TestRendezvousServer","c":[]})",
       "invalid type: sequence, expected unit variant Data::TestRendezvousServer"},
      {R"({"t":"Deployed","c":false})", "invalid type: boolean `false`, expected unit variant Data::Deployed"},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","t":"KeyUp","c":"Alt"}})", "duplicate field `t`"},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState"}})", "missing field `c`"},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1]}})",
       "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements"},
      {R"({"t":"Control","c":{"t":"Resolution","c":[0,1,2,3]}})",
       "invalid type: sequence, expected struct variant DataControl::Resolution"},
      {R"({"t":"Theme","c":5})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"Language","c":"de)", "EOF while parsing a string"},
      {R"({"t":"Empty","c":{}})", "invalid type: map, expected unit variant Data::Empty"},
      {R"({"t":"Disconnected"} x)", "trailing characters"},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[],1,"",2,true]}})",
       "invalid length 5, expected a tuple of size 6"},
      {R"({"t":"SwitchSidesRequest","c":"a\qb"})", "invalid escape"},
      {R"({"t":"SwitchSidesUuid","c":["a","b","consume",null]})",
       "unknown variant `consume`, expected `Check` or `Consume`"},
      {R"({"t":"SwitchSidesBack","t":"SwitchSidesBack"})", "duplicate field `t`"},
      {R"({"t":"UrlLink","c":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"t":"VoiceCallIncoming",})", "trailing comma"},
      {R"({"t":"startVoiceCall"})", "unknown variant `startVoiceCall`, expected one of `Login`, `ChatMessage`, ..."},
      {R"({"t":"VoiceCallResponse","c":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"{\"t\":\"CloseVoiceCall\",\"c\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"t":"FileTransferLog","c":["a","b","c"]})", "trailing characters"},
      {R"({"t":"CmErr"})", "missing field `c`"},
      {R"({"t":"ReadJobInitResult","c":{"id":5,"file_num":0,"include_hidden":false,"conn_id":2,"result":{"ok":[]}}})",
       "unknown variant `ok`, expected `Ok` or `Err`"},
      {R"({"t":"ReadJobInitResult","c":{"id":5,"file_num":0,"include_hidden":false,"conn_id":2,"result":"Ok"}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"t":"AllFilesResult","c":{"id":9,"conn_id":2,"path":"/","result":{"Ok":[],"Err":"x"}}})", "expected value"},
      {R"({"t":"AllFilesResult","c":{"id":9,"conn_id":2,"path":"/","result":null}})", "expected value"},
      {R"({"t":"AllFilesResult","c":{"id":9,"conn_id":2,"path":"/","result":{"Ok":[256]}}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"t":"AllFilesResult","c":{"id":9,"conn_id":2,"path":"/","result":{"Ok":"abc"}}})",
       "invalid type: string \"abc\", expected a sequence"},
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false}})", "missing field `conn_id`"},
      {R"({"t":"FileReadDone","c":[5,1,2]})", "invalid type: sequence, expected struct variant Data::FileReadDone"},
      {R"({"t":"FileReadError","c":{"id":5,"file_num":0,"err":"a","err":"b","conn_id":2}})", "duplicate field `err`"},
      {R"({"t":"FileDigestFromCM","c":{"id":5,"file_num":1,"last_modified":1,"file_size":-1,"is_resume":false,"conn_id":2}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"t":"AllFilesResult","c":{}})", "missing field `id`"},
      {R"({"t":"CheckHwcodec","c":null,"c":null})", "duplicate field `c`"},
      {R"({"t":"VideoConnCount","c":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"t":"WaylandScreencastRestoreToken","c":["key"]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"HwCodecConfig","c":5})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"TrustedDeviceManagement","c":"Remove"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done","Err":"x"}})", "expected value"},
      {R"({"t":"SecurityConfigError","c":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"t":"InstallOption","c":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"t":"ControllingSessionCount","c":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"t":"TerminalSessionCount","c":1e3})", "invalid type: floating point `1000.0`, expected usize"},
      {R"({"t":"SocksWs","c":[null]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"Whiteboard","c":["3-cursor",{"t":"Cursor","c":{"x":1,"y":2,"argb":0,"btns":0}}]})",
       "missing field `text`"},
      {R"({"t":"ControlPermissionsRemoteModify","c":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"t":"CmWindowClosed","c":"x"})", "invalid type: string \"x\", expected unit variant Data::CmWindowClosed"},
      {R"({"t":"DrmHello","c":[true]})", "invalid type: sequence, expected struct variant Data::DrmHello"},
      {R"({"t":"DrmStart","c":{"display":1}})", "missing field `need_cpu`"},
      {R"({"t":"DrmDisplayList","c":[["DP1",51,0,0,1920,1080]]})",
       "invalid length 6, expected struct DrmDisplayInfo with 10 elements"},
      {R"({"t":"DrmDisplaysChanged","c":[{"name":"a","crtc_id":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"DrmFrame","c":{"width":1}})", "missing field `height`"},
      {R"({"t":"DrmFrameDmabuf","c":[1,2,3,4,5,6,7,[0,0,0,0],[0,0,0,0],0,0]})",
       "invalid length 11, expected struct DmabufDesc with 14 elements"},
      {R"({"t":"DrmCursor","c":{"id":1,"width":1,"height":1,"hotx":0,"hoty":0,"hot_measured":null}})",
       "invalid type: unit value, expected a boolean"},
  };
  for (const Bad& b : bad) expect_reason(b);
}

// A connection's login record is read by its key names, whatever their
// order; a missing key is named by the first absent one in the record's own
// order, so the matcher and the record must agree on every key.
TEST(DataJsonErrors, LoginKeysInAnyOrderAndTheFirstMissingNamed) {
  const std::vector<std::string> keys = {"id", "is_file_transfer", "is_view_camera", "is_terminal", "peer_id",
                                         "name", "avatar", "authorized", "port_forward", "keyboard", "clipboard",
                                         "audio", "file", "file_transfer_enabled", "restart", "recording",
                                         "block_input", "privacy_mode", "from_switch"};
  Login login;
  login.id = -7;
  login.peer_id = "123456789";
  login.name = "Studio PC";
  login.port_forward = "10.0.0.2:22";
  login.is_terminal = login.clipboard = login.privacy_mode = login.from_switch = true;
  auto value_of = [&](const std::string& k) {
    const std::string json = Data(login).to_json();
    const size_t at = json.find("\"" + k + "\":") + k.size() + 3;
    return json.substr(at, json.find_first_of(",}", at) - at);
  };
  // The members in reverse order, an unknown key among them, leaving out `skip`.
  auto reversed = [&](const std::set<std::string>& skip) {
    std::string c;
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
      if (skip.count(*k)) continue;
      c += (c.empty() ? "" : ",") + ("\"" + *k + "\":") + value_of(*k);
      if (*k == "audio") c += R"(,"x":[1,{}])";
    }
    return R"({"t":"Login","c":{)" + c + "}}";
  };
  EXPECT_TRUE(read_ok(reversed({})) == Data(login)) << reversed({});
  for (size_t i = 0; i < keys.size(); ++i) {
    std::set<std::string> skip = {keys[i]};
    if (i + 3 < keys.size()) skip.insert(keys[i + 3]);
    EXPECT_EQ(reason(reversed(skip)), "missing field `" + keys[i] + "`");
  }
  EXPECT_EQ(reason(R"({"t":"Login","c":{"id":1,"id":2}})"), "duplicate field `id`");
  EXPECT_EQ(reason(R"({"t":"Login","c":{"id":2147483648}})"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(reason(R"({"t":"ChatMessage","c":["hi"]})"), "invalid type: sequence, expected struct variant Data::ChatMessage");
  EXPECT_TRUE(read_ok(R"({"t":"SwitchSidesUuid","c":["a","b",{"Consume":null},true]})") ==
              Data(SwitchSidesUuid{"a", "b", SwitchUuidAction::Consume, true}));
  EXPECT_EQ(reason(R"({"t":"SwitchSidesUuid","c":["a","b","Check"]})"),
            "invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements");
  EXPECT_EQ(reason(R"({"t":"SwitchSidesUuid","c":{"0":"a"}})"), "invalid type: map, expected tuple variant Data::SwitchSidesUuid");
}

TEST(DataJsonErrors, EnvelopeRules) {
  EXPECT_TRUE(read_ok(R"({"c":5,"t":"ClickTime"})") == Data(ClickTime{5}));
  EXPECT_TRUE(read_ok(R"({"t":"NatType"})") == Data(NatType{}));
  EXPECT_TRUE(read_ok(R"({"t":"Authorize","c":null})") == Data(Authorize{}));
  EXPECT_TRUE(read_ok(R"({"x":1,"t":"Close","y":[1,{"z":2}]})") == Data(Close{}));
  EXPECT_TRUE(read_ok(R"({"t":{"Close":null}})") == Data(Close{}));
  EXPECT_TRUE(read_ok("\t{ \"t\" : \"Close\" }\r\n ") == Data(Close{}));
  EXPECT_TRUE(read_ok(R"(["Test",null])") == Data(data::Test{}));
  // Record members match by their exact names: a block's bytes are never a
  // member of its text, and "ID" is not "id".
  EXPECT_TRUE(read_ok(R"({"t":"FileBlockFromCM","c":{"ID":9,"id":5,"data":[1,2],"file_num":1,"compressed":true,)"
                      R"("conn_id":2}})") == Data(FileBlockFromCM{5, 1, {}, true, 2}));
  const std::vector<Bad> bad = {
      {"{}", "missing field `t`"},
      {R"({"c":1})", "missing field `t`"},
      {R"({"t":"ClickTime"})", "missing field `c`"},
      {R"({"t":"close"})", "unknown variant `close`, expected one of `Login`, `ChatMessage`, ..."},
      {R"({"t":"Close"}{"t":"Close"})", "trailing characters"},
      {"{\"t\":\"Close\"}\f", "trailing characters"},  // form feed is not white space
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Data"},
      {"[]", "invalid length 0, expected adjacently tagged enum Data"},
      {R"(["Test",null,1])", "trailing characters"},
      {R"({"t":5})", "expected value"},
      {R"({"t":{"Close":1}})", "invalid type: integer `1`, expected unit"},
      {"", "EOF while parsing a value"},
      {R"({"t":"Close")", "EOF while parsing an object"},
      {R"({"t" "Close"})", "expected `:`"},
      {R"({"t":"Close" "c":null})", "expected `,` or `}`"},
      {R"({t:"Close"})", "key must be a string"},
      {R"({"t":"RawMessage","c":[1,]})", "trailing comma"},
      {R"({"t":"RawMessage","c":[1 2]})", "expected `,` or `]`"},
      {R"({"t":"ClickTime","c":01})", "invalid number"},
      {R"({"t":"ClickTime","c":1e999})", "number out of range"},
      {R"({"t":"Close","x":[})", "expected value"},
  };
  for (const Bad& b : bad) expect_reason(b);
  // Positions are 1-based columns of the failing character, lines counted.
  auto r = Data::deserialize("{\"t\":\"Close\",\n \"c\":0}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: integer `0`, expected unit variant Data::Close at line 2 column 6");
}

TEST(DataJsonErrors, NestingLimitAndDeepUnknownValues) {
  // The envelope is level 1, "c" level 2, Config2 level 3; the grants value
  // nests arrays from level 4 on.
  auto sync_with_depth = [](int levels) {
    const int arrays = levels - 3;
    return R"({"t":"SyncConfig","c":[{},{"trusted_devices_v2":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}]}";
  };
  EXPECT_TRUE(Data::deserialize(sync_with_depth(127)).ok()) << Data::deserialize(sync_with_depth(127)).error();
  EXPECT_EQ(reason(sync_with_depth(128)), "recursion limit exceeded");
  // Buffered content counts its nesting too.
  const std::string buffered = R"({"c":)" + std::string(127, '[') + std::string(127, ']') + R"(,"t":"RawMessage"})";
  EXPECT_EQ(reason(buffered), "recursion limit exceeded");

  // A value under an unknown key is only checked, at any depth, without recursion.
  const int deep = 100000;
  const std::string skipped = R"({"t":"Close","x":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
  EXPECT_TRUE(read_ok(skipped) == Data(Close{}));
  const std::string objects = [&] {
    std::string s = R"({"t":"Close","x":)";
    for (int i = 0; i < deep; ++i) s += R"({"a":)";
    s += "null";
    s += std::string(deep, '}');
    return s + "}";
  }();
  EXPECT_TRUE(read_ok(objects) == Data(Close{}));
  const std::string unbalanced = R"({"t":"Close","x":)" + std::string(deep, '[') + std::string(deep - 1, ']') + "}";
  EXPECT_EQ(reason(unbalanced), "expected `,` or `]`");
  const std::string deep_buffered = R"({"c":)" + std::string(deep, '[') + std::string(deep, ']') + R"(,"t":"Close"})";
  EXPECT_EQ(reason(deep_buffered), "recursion limit exceeded");
}

TEST(DataJsonErrors, ContentBeforeTagReadsTheSame) {
  const std::vector<std::pair<std::string, std::string>> same = {
      {R"({"c":{"include_hidden":false,"dir":"/tmp"},"t":"ReadDir"})", R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})"},
      {R"(["ReadDir",{"dir":"/tmp","include_hidden":false}])", R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})"},
      {R"({"t":{"ReadDir":null},"c":{"dir":"/tmp","include_hidden":false}})", R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})"},
      {R"({"x":[1,{"y":null}],"t":"CancelWrite","z":"q","c":{"id":7,"extra":true}})", R"({"t":"CancelWrite","c":{"id":7}})"},
  };
  for (const auto& [in, want] : same) {
    const Data a = read_ok(R"({"t":"FS","c":)" + in + "}");
    EXPECT_EQ(a.to_json(), R"({"t":"FS","c":)" + want + "}") << in;
    const Data b = read_ok(R"({"c":)" + in + R"(,"t":"FS"})");
    EXPECT_EQ(b.to_json(), a.to_json()) << in;
  }
  EXPECT_TRUE(read_ok(R"({"c":{"c":[1,2],"t":"MoveTo"},"t":"Mouse"})") == Data(data::Mouse{mouse::MoveTo{1, 2}}));
  EXPECT_TRUE(read_ok(R"({"t":"PrivacyModeState","c":[1,{"c":null,"t":"OffByPeer"},"k"]})") ==
              Data(data::PrivacyModeState{1, ipc::PrivacyModeState::OffByPeer, "k"}));
  EXPECT_TRUE(read_ok(R"({"c":[1,[1,null],"k"],"t":"PrivacyModeState"})") ==
              Data(data::PrivacyModeState{1, ipc::PrivacyModeState::OffByPeer, "k"}));
  // Buffered content may name a variant by its index in the array form, and
  // says how long an over-long tuple really is.
  EXPECT_TRUE(read_ok(R"({"c":[2,{"Raw":5}],"t":"Keyboard"})") == Data(Keyboard{keyboard::KeyUp{InputKey::raw(5)}}));
  EXPECT_EQ(reason(R"({"c":[5,"Alt"],"t":"Keyboard"})"), "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(reason(R"({"t":"Keyboard","c":[2,"Alt"]})"), "invalid type: integer `2`, expected variant identifier");
  EXPECT_EQ(reason(R"({"c":["a","b","c"],"t":"FileTransferLog"})"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(reason(R"({"c":{"List":null,"Clear":null},"t":"TrustedDeviceManagement"})"),
            "invalid value: map, expected map with a single key");
  EXPECT_TRUE(read_ok(R"({"c":["a","b",{"Check":{}},null],"t":"SwitchSidesUuid"})") ==
              Data(SwitchSidesUuid{"a", "b", SwitchUuidAction::Check, std::nullopt}));
}

TEST(DataJsonErrors, FileSystemRequests) {
  auto fs = [](const std::string& inner) { return R"({"t":"FS","c":)" + inner + "}"; };
  const std::vector<Bad> bad = {
      {fs(R"({"t":"ReadEmptyDirs"})"), "missing field `c`"},
      {fs(R"({"t":"ReadEmptyDirs","c":null})"), "invalid type: unit value, expected struct variant FS::ReadEmptyDirs"},
      {fs(R"({"t":"ReadEmptyDirs","c":{"dir":"/"}})"), "missing field `include_hidden`"},
      {fs(R"({"c":{"id":1}})"), "missing field `t`"},
      {fs(R"({"t":"CancelWrite","c":{"id":1},"c":{"id":2}})"), "duplicate field `c`"},
      {fs(R"({"t":"CancelWrite","c":[7]})"), "invalid type: sequence, expected struct variant FS::CancelWrite"},
      {fs(R"([5,{"id":1}])"), "invalid type: integer `5`, expected variant identifier"},
      {fs(R"(["CancelWrite"])"), "invalid length 1, expected adjacently tagged enum FS"},
      {fs(R"(["CancelWrite",{"id":1},0])"), "trailing characters"},
      {fs(R"("CancelWrite")"), "invalid type: string \"CancelWrite\", expected adjacently tagged enum FS"},
      {fs(R"({"t":"CancelWrite","c":{"id":7.0}})"), "invalid type: floating point `7.0`, expected i32"},
      {fs(R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967296}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":null,"compressed":false}})"),
       "invalid type: unit value, expected byte array"},
      {fs(R"({"t":"SendConfirm","c":"abc"})"), "invalid type: string \"abc\", expected a sequence"},
      {fs(R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":0,"files":[["b"]],"overwrite_detection":true,"total_size":0,"conn_id":0}})"),
       "invalid length 1, expected a tuple of size 2"},
      {fs(R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":0,"files":[{"name":"b"}],"overwrite_detection":true,"total_size":0,"conn_id":0}})"),
       "invalid type: map, expected a tuple of size 2"},
      {fs(R"({"t":"RemoveDir","c":{}})"), "missing field `path`"},
      {fs(R"({"t":"RemoveDir","c":{"id":1,"id":"x"}})"), "duplicate field `id`"},
      {fs(R"({"t":"RemoveDir","c":{"path":"/a"}})"), "missing field `id`"},
      {fs("{}"), "missing field `t`"},
      {fs(R"({"t":"CancelWrite","t":"CancelRead","c":{"id":1}})"), "duplicate field `t`"},
      {fs(R"({"t":"CancelWrite","c":{"id":1},"t":"CancelRead"})"), "duplicate field `t`"},
      {fs(R"({"c":{"id":1},"c":{"id":2},"t":"CancelWrite"})"), "duplicate field `c`"},
      {fs(R"({"c":{"id":1}})"), "missing field `t`"},
      {fs(R"({"t":5,"c":{"id":1}})"), "expected value"},
      {fs(R"({"t":{"CancelWrite":1},"c":{"id":1}})"), "invalid type: integer `1`, expected unit"},
      {fs(R"({"t":{"CancelWrite":null,"CancelRead":null},"c":{"id":1}})"), "expected value"},
      {fs("[]"), "invalid length 0, expected adjacently tagged enum FS"},
      {fs(R"(["CancelWrite",])"), "trailing comma"},
      {fs(R"({"t":"readdir","c":{}})"), "unknown variant `readdir`, expected one of `ReadEmptyDirs`, `ReadDir`, ..."},
      {fs(R"({"t":"CancelWrite","c":{"id":2147483648}})"), "invalid value: integer `2147483648`, expected i32"},
      {fs(R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}})"), "invalid value: integer `-1`, expected u32"},
      {fs(R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":0,"files":[],"overwrite_detection":true,"total_size":-1,"conn_id":0}})"),
       "invalid value: integer `-1`, expected u64"},
      {fs(R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":0,"files":[["b",10,1]],"overwrite_detection":true,"total_size":0,"conn_id":0}})"),
       "trailing characters"},
      {fs(R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":0,"files":"b","overwrite_detection":true,"total_size":0,"conn_id":0}})"),
       "invalid type: string \"b\", expected a sequence"},
      {fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[256],"compressed":false}})"),
       "invalid value: integer `256`, expected u8"},
      {fs(R"({"t":"CancelRead","c":{"id":1,"id":})"), "duplicate field `id`"},  // found before the value
      {fs(R"({"c":{"path":"/","id":1,"file_num":0,"files":[["b",10,1]],"overwrite_detection":true,"total_size":0,"conn_id":0},"t":"NewWrite"})"),
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const Bad& b : bad) expect_reason(b);
  const Data block = read_ok(fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"abc","compressed":false}})"));
  EXPECT_TRUE(block == Data(data::FS{fs_request::WriteBlock{1, 0, Bytes{97, 98, 99}, false}}));
  const Data total = read_ok(fs(R"({"t":"CheckDigest","c":{"id":-2147483648,"file_num":2147483647,"file_size":18446744073709551615,"last_modified":0,"is_upload":true,"is_resume":false}})"));
  EXPECT_TRUE(total == Data(data::FS{fs_request::CheckDigest{INT32_MIN, INT32_MAX, UINT64_MAX, 0, true, false}}));
}

TEST(DataJsonErrors, KeysButtonsAndExternalEnums) {
  auto key = [](const std::string& k) { return R"({"t":"Keyboard","c":{"t":"KeyDown","c":)" + k + "}}"; };
  EXPECT_TRUE(read_ok(key(R"({ "Raw" : 66 })")) == Data(Keyboard{keyboard::KeyDown{InputKey::raw(66)}}));
  EXPECT_TRUE(read_ok(key(R"({"Shift":null})")) == Data(Keyboard{keyboard::KeyDown{InputKey::named(Key::Shift)}}));
  EXPECT_TRUE(read_ok(key(R"({"Layout":"\ud83d\ude00"})")) ==
              Data(Keyboard{keyboard::KeyDown{InputKey::layout(U'\U0001F600')}}));
  EXPECT_TRUE(read_ok(key(R"({"Layout":"\""})")) == Data(Keyboard{keyboard::KeyDown{InputKey::layout(U'"')}}));
  const std::vector<Bad> bad = {
      {key(R"({"Raw":65536})"), "invalid value: integer `65536`, expected u16"},
      {key(R"({"Raw":-1})"), "invalid value: integer `-1`, expected u16"},
      {key(R"({"Raw":"66"})"), "invalid type: string \"66\", expected u16"},
      {key(R"("Layout")"), "invalid type: unit variant, expected newtype variant"},
      {key(R"({"Layout":"ab"})"), "invalid value: string \"ab\", expected a character"},
      {key(R"({"Shift":0})"), "invalid type: integer `0`, expected unit"},
      {key(R"({"Shift":null,"Alt":null})"), "expected value"},
      {key(R"("shift")"), "unknown variant `shift`, expected one of `Alt`, `Backspace`, `CapsLock`, ..."},
      {R"({"t":"Mouse","c":{"t":"Down","c":"left"}})", "unknown variant `left`, expected one of `Left`, `Middle`, ..."},
      {R"({"t":"Mouse","c":{"t":"ScrollY"}})", "missing field `c`"},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":0}})", "invalid type: integer `0`, expected unit variant DataMouse::Refresh"},
      {R"({"t":"Mouse","c":["Refresh"]})", "invalid length 1, expected adjacently tagged enum DataMouse"},
      {R"({"t":"Keyboard","c":[{"KeyDown":null},"Alt"]})", "invalid type: map, expected variant identifier"},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1,"miny":0}}})", "missing field `maxy`"},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"maxx":1,"miny":0}}})", "missing field `minx`"},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"minx":1}}})", "duplicate field `minx`"},
      {R"({"t":"Mouse","c":{"t":"moveTo","c":[1,2]}})",
       "unknown variant `moveTo`, expected one of `MoveTo`, `MoveRelative`, `Down`, `Up`, `Click`, `ScrollX`, "
       "`ScrollY`, `Refresh`"},
      {R"({"t":"SwitchSidesUuid","c":["a","b","check",null]})", "unknown variant `check`, expected `Check` or `Consume`"},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":[[1,2]]}})", "invalid length 2, expected an array of length 32"},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Devices"}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"t":"Whiteboard","c":["k",["Exit"]]})", "invalid length 1, expected adjacently tagged enum CustomEvent"},
      {R"({"t":"Whiteboard","c":["k",{"t":"Clear","c":{}}]})", "invalid type: map, expected unit variant CustomEvent::Clear"},
  };
  for (const Bad& b : bad) expect_reason(b);
  EXPECT_TRUE(read_ok(R"({"t":"Mouse","c":["Refresh",null]})") == Data(data::Mouse{mouse::Refresh{}}));
  EXPECT_TRUE(read_ok(R"({"t":"DataPortableService","c":{"t":"ConnCount"}})") ==
              Data(data::DataPortableService{portable::ConnCount{}}));
  EXPECT_TRUE(read_ok(R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Done":null}}})") ==
              Data(TrustedDeviceResponse{TrustedDeviceResult{trusted_device::Done{}}}));
  // The pointer record is read with or without its inner "t" (writers that
  // leave it out exist), wherever it stands, and also when the content came
  // before the tag.
  for (const char* content : {R"({"x":1,"y":2,"argb":0,"btns":-1,"text":"a"})",
                              R"({"t":"Cursor","x":1,"y":2,"argb":0,"btns":-1,"text":"a"})",
                              R"({"x":1,"y":2,"argb":0,"btns":-1,"text":"a","t":"Cursor"})"}) {
    const Data want(Whiteboard{"k", Cursor{1, 2, 0, -1, "a"}});
    EXPECT_TRUE(read_ok(std::string(R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":)") + content + "}]}") == want)
        << content;
    EXPECT_TRUE(read_ok(std::string(R"({"t":"Whiteboard","c":["k",{"c":)") + content + R"(,"t":"Cursor"}]})") == want)
        << content;
  }
}

TEST(DataJsonErrors, DrmRecordsDefaultsAndForms) {
  const Data list = read_ok(R"({"t":"DrmDisplayList","c":[["DP1",51,0,0,1920,1080,true],{"name":"DP2","crtc_id":52,"x":-1920,"y":0,"width":1920,"height":1080,"active":false,"extra":[{}]}]})");
  const auto& displays = std::get<DrmDisplayList>(list).value;
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_TRUE(displays[0] == (DrmDisplayInfo{"DP1", 51, 0, 0, 1920, 1080, true, "", "", false}));
  EXPECT_EQ(displays[1].x, -1920);
  EXPECT_TRUE(std::get<DrmCursor>(read_ok(R"({"t":"DrmCursor","c":{"id":1,"width":32,"height":32,"hotx":0,"hoty":0}})")).hot_measured);
  const Data dmabuf = read_ok(R"({"t":"DrmFrameDmabuf","c":[1,2,3,4,5,6,1,[0,0,0,0],[8,0,0,0],0,0,true]})");
  EXPECT_FALSE(std::get<DrmFrameDmabuf>(dmabuf).value.plane_rotation.has_value());
  const std::vector<Bad> bad = {
      {R"({"t":"DrmDisplayList","c":[{"crtc_id":1}]})", "missing field `name`"},
      {R"({"t":"DrmDisplayList","c":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
      {R"({"t":"DrmDisplayList","c":[{"Name":"a","crtc_id":1,"x":0,"y":0,"width":1,"height":1,"active":true}]})",
       "missing field `name`"},
      {R"({"t":"DrmDisplayList","c":[{"name":"a","crtc_id":1,"x":0,"y":0,"width":1,"height":1,"active":true,"render_node":null}]})",
       "invalid type: unit value, expected a string"},
      {R"({"t":"DrmDisplayList","c":["x"]})", "invalid type: string \"x\", expected struct DrmDisplayInfo"},
      {R"({"t":"DrmDisplayList","c":{}})", "invalid type: map, expected a sequence"},
      {R"({"t":"DrmFrame","c":{"width":1,"height":1,"cursor_pos":[5]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"DrmFrame","c":{"width":1,"height":1,"plane_rotation":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"DrmFrameDmabuf","c":{"buffer_id":1,"offsets":[0,0,0]}})", "invalid length 3, expected an array of length 4"},
      {R"({"t":"DrmFrameDmabuf","c":{"plane_rotation":null,"plane_rotation":1}})", "duplicate field `plane_rotation`"},
      {R"({"t":"DrmFrameDmabuf","c":{}})", "missing field `buffer_id`"},
      {R"({"t":"DrmFrameDmabuf","c":"x"})", "invalid type: string \"x\", expected struct DmabufDesc"},
  };
  for (const Bad& b : bad) expect_reason(b);
}

TEST(DataJsonErrors, ConfigRecordsAreLenientButStrictWhereTheyMustBe) {
  auto sync = [](const std::string& c, const std::string& c2) {
    return R"({"t":"SyncConfig","c":[)" + c + "," + c2 + "]}";
  };
  // Wrong kinds give the field's empty value.
  const Data a = read_ok(sync(R"({"id":5,"salt":"s","key_pair":"x","key_confirmed":1})",
                              R"({"nat_type":4294967296,"serial":-7,"options":{"a":"1","a":"2"},"socks":{}})"));
  const ConfigPair& p = *std::get<SyncConfig>(a).value.value();
  EXPECT_EQ(p.first.id, "");
  EXPECT_EQ(p.first.salt, "s");
  EXPECT_TRUE(p.first.key_pair.first.empty());
  EXPECT_EQ(p.second.nat_type, 0);
  EXPECT_EQ(p.second.serial, -7);
  EXPECT_EQ(p.second.options.at("a"), "2");
  EXPECT_TRUE(p.second.socks == Socks5Server{});
  // The list forms, short lists included.
  const Data b = read_ok(sync(R"(["id1","e"])", R"(["rs",1,2])"));
  EXPECT_EQ(std::get<SyncConfig>(b).value.value()->first.id, "id1");
  EXPECT_EQ(std::get<SyncConfig>(b).value.value()->second.serial, 2);
  EXPECT_TRUE(read_ok(R"({"t":"SyncConfig","c":null})") == Data(SyncConfig{}));
  const std::vector<Bad> bad = {
      {R"({"t":"SyncConfig","c":[]})", "invalid length 0, expected a tuple of size 2"},
      {sync("null", "{}"), "invalid type: unit value, expected struct Config"},
      {sync("{}", "5"), "invalid type: integer `5`, expected struct Config2"},
      {R"({"t":"SyncConfig","c":[{},{},{}]})", "trailing characters"},
      {sync(R"({"id":["x"]})", "{}"), "expected `,` or `}`"},
      {sync(R"({"id":"a","id":"b"})", "{}"), "duplicate field `id`"},
      {sync("{}", R"({"socks":null,"socks":null})"), "duplicate field `socks`"},
      {sync("{}", R"({"socks":"x"})"), "invalid type: string \"x\", expected struct Socks5Server"},
      {sync("{}", R"({"trusted_devices_v2":[1,null]})"), "invalid type: unit value, expected any valid TOML value"},
      {sync("{}", R"({"trusted_devices_v2":{"$__toml_private_datetime":"1979-13-27"}})"), "failed to parse datetime"},
      {sync(R"([1,2,3,4,5,6,7,8])", "{}"), "trailing characters"},
  };
  for (const Bad& b : bad) expect_reason(b);
  // Buffered content skips unreadable values whole.
  const Data c = read_ok(R"({"c":[{"id":["x"],"salt":"s"},{}],"t":"SyncConfig"})");
  EXPECT_EQ(std::get<SyncConfig>(c).value.value()->first.salt, "s");
  EXPECT_EQ(reason(R"({"c":[[1,2,3,4,5,6,7,8],{}],"t":"SyncConfig"})"), "invalid length 8, expected 7 elements in sequence");
}

TEST(DataJsonErrors, ConfigMapEntryOfAnotherKindCostsOnlyItself) {
  const std::string c = R"({"keys_confirmed":{"h1":true,"h2":"yes","h3":false},"salt":"s"})";
  const std::string c2 =
      R"({"options":{"a":"1","b":2,"c":{"x":[1,{"y":null}]},"d":null,"e":["z"],"f":"4","a":5},"serial":3})";
  auto check = [](const std::string& form, const auto& d) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(d.ok()) << d.error();
    const ConfigPair& p = *std::get<SyncConfig>(*d).value.value();
    EXPECT_EQ(p.first.keys_confirmed, (std::unordered_map<std::string, bool>{{"h1", true}, {"h3", false}}));
    EXPECT_EQ(p.first.salt, "s");
    EXPECT_EQ(p.second.options, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"f", "4"}}));
    EXPECT_EQ(p.second.serial, 3);
  };
  const std::string tag_first = R"({"t":"SyncConfig","c":[)" + c + "," + c2 + "]}";
  const std::string content_first = R"({"c":[)" + c + "," + c2 + R"(],"t":"SyncConfig"})";
  check("text", Data::deserialize(tag_first));
  check("content before tag", Data::deserialize(content_first));
  check("bytes", Data::deserialize(std::span(reinterpret_cast<const uint8_t*>(tag_first.data()), tag_first.size())));
  // An entry that is not valid UTF-8 is one more bad entry in the byte form.
  const std::string bad_utf8 = "{\"t\":\"SyncConfig\",\"c\":[{},{\"options\":{\"a\":\"1\",\"b\":\"\xc3\x28\"}}]}";
  auto b = Data::deserialize(std::span(reinterpret_cast<const uint8_t*>(bad_utf8.data()), bad_utf8.size()));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(std::get<SyncConfig>(*b).value.value()->second.options, (std::unordered_map<std::string, std::string>{{"a", "1"}}));
  // Malformed JSON inside the map, and a list in its place, still fail.
  const std::vector<Bad> bad = {
      {R"({"t":"SyncConfig","c":[{},{"options":{"a":"1","b":[1,}}]})", "expected value"},
      {R"({"t":"SyncConfig","c":[{},{"options":["a"]}]})", "expected `,` or `}`"},
  };
  for (const Bad& x : bad) expect_reason(x);
}

TEST(DataJsonErrors, ByteInputChecksUtf8OfTexts) {
  auto bytes = [](const std::string& s) {
    return Data::deserialize(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  auto bad_dir = bytes("{\"t\":\"FS\",\"c\":{\"t\":\"ReadDir\",\"c\":{\"dir\":\"\xff\",\"include_hidden\":false}}}");
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_EQ(bad_dir.error().rfind("invalid unicode code point", 0), 0u) << bad_dir.error();
  // Block data given as a string takes its bytes as they are; skipped values are not checked.
  auto raw = bytes("{\"t\":\"FS\",\"x\":\"\xfe\",\"c\":{\"t\":\"WriteBlock\",\"c\":{\"id\":1,\"file_num\":0,\"data\":\"\xff\",\"compressed\":false}}}");
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_TRUE(*raw == Data(data::FS{fs_request::WriteBlock{1, 0, Bytes{0xff}, false}}));
  // A lenient configuration text with a bad sequence becomes empty.
  auto cfg = bytes("{\"t\":\"SyncConfig\",\"c\":[{\"password\":\"\xc3\x28\",\"salt\":\"s\"},{}]}");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(std::get<SyncConfig>(*cfg).value.value()->first.password, "");
}

}  // namespace

// The DRM payloads read alike from text and from bytes (the "_drm" channel's
// input), with the tag before or after the content.
TEST(DataJsonErrors, DrmPayloadsInEveryInputForm) {
  struct Case {
    std::string tag, content, reason;  // reason empty: read, then compared with `want`
    std::optional<Data> want = std::nullopt;
  };
  const std::string disp = R"("name":"DP1","crtc_id":51,"x":0,"y":0,"width":1920,"height":1080,"active":true)";
  const std::string req12 = R"(1,2,3,4,5,6,1,[0,0,0,0],[8,0,0,0],0,0,true)";
  DmabufDesc full{18446744073709551615ull, 2, 3, 4, 5, 6, 1, {0, 0, 0, 0}, {8, 0, 0, 0}, 0, 0, true, 0u,
                  std::make_pair(-5, 10)};
  DmabufDesc plain{1, 2, 3, 4, 5, 6, 1, {0, 0, 0, 0}, {8, 0, 0, 0}, 0, 0, true, std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {"DrmDisplayList", "[]", "", Data(DrmDisplayList{})},
      {"DrmDisplayList", "null", "invalid type: unit value, expected a sequence"},
      {"DrmDisplayList", "{" + disp + "}", "invalid type: map, expected a sequence"},
      {"DrmDisplayList", "[{" + disp + "}]", "",
       Data(DrmDisplayList{{DrmDisplayInfo{"DP1", 51, 0, 0, 1920, 1080, true, "", "", false}}})},
      {"DrmDisplayList", R"([["DP1",51,0,0,1920,1080,true,"/dev/dri/renderD128","/dev/dri/card0",true]])", "",
       Data(DrmDisplayList{
           {DrmDisplayInfo{"DP1", 51, 0, 0, 1920, 1080, true, "/dev/dri/renderD128", "/dev/dri/card0", true}}})},
      {"DrmDisplayList", R"([["DP1",51,0,0,1920,1080,true,"","",false,1]])", "trailing characters"},
      {"DrmDisplayList", R"([{"name":"a","crtc_id":1,"x":0,"y":0,"width":-1,"height":1,"active":true}])",
       "invalid value: integer `-1`, expected u32"},
      {"DrmDisplayList", R"([{"name":"a","crtc_id":1,"x":0,"y":0,"width":1,"height":1080.0,"active":true}])",
       "invalid type: floating point `1080.0`, expected u32"},
      {"DrmDisplayList", R"([{"name":"a","crtc_id":1,"x":0,"y":0,"width":1,"height":1,"active":1}])",
       "invalid type: integer `1`, expected a boolean"},
      {"DrmDisplayList", R"([{"name":"a","x":0,"y":0,"height":1,"active":true}])", "missing field `crtc_id`"},
      {"DrmDisplayList", "[{" + disp + R"(,"plane_transposed":false,"plane_transposed":true}])",
       "duplicate field `plane_transposed`"},
      {"DrmDisplayList", "[{" + disp + "}, \"x\", {" + disp + "}]",
       "invalid type: string \"x\", expected struct DrmDisplayInfo"},
      {"DrmFrameDmabuf",
       R"({"cursor_pos":[-5,10],"plane_rotation":0,"has_fd":true,"hdr_max_nits":0,"hdr_eotf":0,"pitches":[8,0,0,0],"offsets":[0,0,0,0],"num_planes":1,"fb_id":6,"modifier":5,"format":4,"height":3,"width":2,"buffer_id":18446744073709551615})",
       "", Data(DrmFrameDmabuf{full})},
      {"DrmFrameDmabuf", "[" + req12 + "]", "", Data(DrmFrameDmabuf{plain})},
      {"DrmFrameDmabuf", "[" + req12 + ",null]", "", Data(DrmFrameDmabuf{plain})},
      {"DrmFrameDmabuf", "[" + req12 + ",null,null,1]", "trailing characters"},
      {"DrmFrameDmabuf", R"({"width":2})", "missing field `buffer_id`"},
      {"DrmFrameDmabuf",
       R"({"buffer_id":1,"width":2,"height":3,"format":4,"modifier":5,"fb_id":6,"num_planes":1,"offsets":[0,0,0,0],"pitches":[8,0,0,0],"hdr_eotf":0,"hdr_max_nits":0})",
       "missing field `has_fd`"},
      {"DrmFrameDmabuf", R"({"buffer_id":1,"has_fd":1})", "invalid type: integer `1`, expected a boolean"},
      {"DrmFrameDmabuf", R"({"buffer_id":1,"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"DrmFrameDmabuf", R"({"buffer_id":1,"offsets":[0,0,0,0,0]})", "trailing characters"},
      {"DrmFrameDmabuf", "null", "invalid type: unit value, expected struct DmabufDesc"},
      {"DrmStart", R"({"display":-1,"need_cpu":true})", "", Data(DrmStart{-1, true})},
      {"DrmStart", R"({"display":2147483648,"need_cpu":true})", "invalid value: integer `2147483648`, expected i32"},
      {"DrmHello", R"({})", "missing field `wake`"},
      {"DrmFrame", R"({"width":1,"height":2,"cursor_pos":null})", "", Data(DrmFrame{1, 2, std::nullopt, std::nullopt})},
      {"DrmCursor", R"({"id":18446744073709551615,"width":1,"height":1,"hotx":-3,"hoty":0})", "",
       Data(DrmCursor{18446744073709551615ull, 1, 1, -3, 0, true})},
  };
  for (const Case& c : cases) {
    bool content_first = false;
    for (const std::string& text : {R"({"t":")" + c.tag + R"(","c":)" + c.content + "}",
                                    R"({"c":)" + c.content + R"(,"t":")" + c.tag + "\"}"}) {
      SCOPED_TRACE(text);
      const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      auto from_text = Data::deserialize(text);
      auto from_bytes = Data::deserialize(bytes);
      ASSERT_EQ(from_text.ok(), from_bytes.ok()) << from_text.error() << " / " << from_bytes.error();
      EXPECT_EQ(from_text.error(), from_bytes.error());
      if (c.reason.empty()) {
        ASSERT_TRUE(from_bytes.ok()) << from_bytes.error();
        EXPECT_TRUE(*from_bytes == *c.want) << from_bytes->to_json();
      } else {
        ASSERT_FALSE(from_bytes.ok());
        // An array that runs past the record's fields: the text reader meets
        // the extra element as trailing input, the content reader counts it.
        const bool too_long = c.reason == "trailing characters";
        expect_reason({text, too_long && content_first ? "invalid length ..." : c.reason});
      }
      content_first = true;
    }
  }
}

}  // namespace ipc
