#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "fake_drmtap_script.h"
#include "log_capture.h"
#include "scrap/drm/drmtap.h"

using namespace scrap::drm;
using testsupport::LogCapture;
using vexo_common::log::Level;
namespace fs = std::filesystem;

namespace {

// Filtering by target as well as level keeps lines logged by other code out of the exact
// comparisons below. The order of logging is kept.
std::vector<std::string> messages(const LogCapture& log, Level level) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.level == level && r.target == LOG_TARGET_DRMTAP) out.push_back(r.message);
  return out;
}

// The info line that goes with a refused load; the reason stands in a separate warning.
const std::string kUnavailable = "libdrmtap not available or not usable; DRM capture disabled";

}  // namespace

TEST(DrmtapLoader, RootTriesOnlyTheAbsolutePath) {
  // The argument is the user id. Other users get the same absolute path first, then bare names
  // that dlopen looks up on its search path.
  EXPECT_EQ(drmtap_candidates(0), std::vector<std::string>{"/usr/lib/norvalis/libdrmtap.so.0"});
  EXPECT_EQ(drmtap_candidates(1000),
            (std::vector<std::string>{"/usr/lib/norvalis/libdrmtap.so.0", "libdrmtap.so.0", "libdrmtap.so"}));

  // Root never looks on the loader's search path, so the warning names the
  // one absolute candidate.
  LogCapture log;
  // Relies on the machine having no usable library at the absolute path.
  const Drmtap t = load_drmtap_from(drmtap_candidates(0));
  EXPECT_FALSE(t.loaded());
  const auto warns = messages(log, Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  // `rfind` from position 0 is a prefix test. What follows the prefix is the dynamic loader's own
  // wording, which varies between systems.
  EXPECT_EQ(warns[0].rfind("libdrmtap dlopen failed: /usr/lib/norvalis/libdrmtap.so.0: ", 0), 0u) << warns[0];
  // A semicolon separates candidates in the warning, so its absence means that one was tried.
  EXPECT_EQ(warns[0].find(';'), std::string::npos) << warns[0];
  EXPECT_EQ(messages(log, Level::Info), std::vector<std::string>{kUnavailable});
}

TEST(DrmtapLoader, EveryFailedCandidateIsNamed) {
  LogCapture log;
  const Drmtap t = load_drmtap_from({"/nonexistent/a.so", "/nonexistent/b.so"});
  EXPECT_FALSE(t.loaded());
  const auto warns = messages(log, Level::Warn);
  // The failures are gathered into one warning, joined by "; ", instead of one warning for each
  // path.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("/nonexistent/a.so: "), std::string::npos);
  EXPECT_NE(warns[0].find("; /nonexistent/b.so: "), std::string::npos);
}

TEST(DrmtapLoader, VersionAndSymbolTable) {
  const std::string full = FAKE_DRMTAP;
  const std::string no_opt = FAKE_DRMTAP_NO_OPTIONALS;
  const std::string no_refresh = FAKE_DRMTAP_NO_CRTC_REFRESH;
  const std::string no_convert = FAKE_DRMTAP_NO_CONVERT;
  const std::string stale = ": it is a stale or pre-release build. Check what the soname symlink points at";
  // `warnings` is the complete list, so an empty one demands silence.
  struct Case {
    std::string name, library, version;
    bool loaded;
    std::vector<std::string> warnings;
    std::string info;  // the first info line
  };
  // A missing optional symbol leaves the library usable with a warning, while a missing
  // drmtap_convert_dmabuf refuses it. The warning about drmtap_crtc_refresh depends on the
  // version: 0.5.9 without it is reported, 0.5.5 is not. Refusals name the path as given, and the
  // warnings for optional symbols name the resolved file.
  const std::vector<Case> cases = {
      {"minor 6", full, "0.6.0", false,
       {"libdrmtap " + full +
        " reports v0.6.0, which this build cannot use (needs ABI major 0, minor 5, at least v0.5.0): this build "
        "mirrors the struct layouts of one minor and only that one; under 0.x semver the minor is the breaking axis, "
        "so an unverified minor could be read at the wrong offsets. Widening it is a deliberate act, done with the "
        "layouts re-checked field by field"},
       kUnavailable},
      {"major 1", full, "1.5.0", false,
       {"libdrmtap " + full +
        " reports v1.5.0, which this build cannot use (needs ABI major 0, minor 5, at least v0.5.0): the struct "
        "layouts this build mirrors track the ABI major, so reading a frame descriptor through a mismatched one "
        "would mis-decode it"},
       kUnavailable},
      {"0.5.0 without optionals", no_opt, "0.5.0", true,
       {"libdrmtap at " + fs::canonical(no_opt).string() +
        " reports v0.5.0 but is missing drmtap_render_node and drmtap_list_devices" + stale +
        " and remove any leftover libdrmtap.so.0* beside it. Multi-GPU display enumeration and exporting-GPU "
        "selection stay disabled."},
       "libdrmtap loaded: " + no_opt + " (v0.5.0)"},
      {"0.5.9 without refresh", no_refresh, "0.5.9", true,
       {"libdrmtap at " + fs::canonical(no_refresh).string() + " reports v0.5.9 but is missing drmtap_crtc_refresh" +
        stale + ". Capture paces to the whole-hertz refresh, so a 59.94 Hz panel is sampled as if it were 60."},
       "libdrmtap loaded: " + no_refresh + " (v0.5.9)"},
      {"0.5.5 without refresh is silent", no_refresh, "0.5.5", true, {}, "libdrmtap loaded: " + no_refresh + " (v0.5.5)"},
      {"no convert", no_convert, "0.5.9", false,
       {"libdrmtap " + no_convert +
        " reports v0.5.9 but does not export drmtap_convert_dmabuf: it is a stale or pre-release build, not the "
        "version it claims. Refusing to load; falling back to PipeWire/portal."},
       kUnavailable},
      {"complete", full, "0.5.9", true, {}, "libdrmtap loaded: " + full + " (v0.5.9)"},
  };
  drmtest::FakeScript script;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.set("version " + c.version + "\n");
    // A new capture for each row, so that the lines compared come from this load alone.
    LogCapture log;
    const Drmtap t = load_drmtap_from({c.library});
    EXPECT_EQ(t.loaded(), c.loaded);
    EXPECT_EQ(messages(log, Level::Warn), c.warnings);
    const auto infos = messages(log, Level::Info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos[0], c.info);
    if (c.loaded) {
      // The build without the optional symbols passes here too, so this list must hold required
      // functions only.
      EXPECT_TRUE(t.open && t.close && t.list_displays && t.grab_mapped && t.frame_release && t.get_cursor &&
                  t.cursor_release && t.grab_desc && t.open_render && t.convert_dmabuf);
      // Packs the version into one number to compare it in one step: 0.5.9 gives 5 * 256 + 9 =
      // 1289. The parsing expects one digit each for major and minor; the patch may be longer.
      EXPECT_EQ(t.major << 16 | t.minor << 8 | t.patch,
                std::stoul(c.version.substr(0, 1)) << 16 | std::stoul(c.version.substr(2, 1)) << 8 |
                    std::stoul(c.version.substr(4)));
    }
  }
}

TEST(DrmtapLoader, ALinkedCandidateShowsWhereItLeads) {
  // Constructing the script empties it, so the library reports its default version, the 0.5.9
  // expected below.
  drmtest::FakeScript script;
  testsupport::TempDir dir("drmtap-link");
  const fs::path link = dir / "libdrmtap.so.0";
  fs::create_symlink(FAKE_DRMTAP, link);
  LogCapture log;
  const Drmtap t = load_drmtap_from({link.string()});
  ASSERT_TRUE(t.loaded());
  EXPECT_EQ(messages(log, Level::Info),
            std::vector<std::string>{"libdrmtap loaded: " + link.string() + " -> " +
                                     fs::canonical(FAKE_DRMTAP).string() + " (v0.5.9)"});
}

TEST(DrmtapLoader, ConcurrentFirstCallersShareOneLoad) {
  // This process runs as root with no library at the absolute path: every
  // caller sees the same empty table, and the refusal is logged once.
  LogCapture log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { load_drmtap(); });
  // The threads must have finished before the log is counted. The call after them checks that a
  // later caller does not load again.
  for (auto& t : threads) t.join();
  load_drmtap();
  // Elsewhere a library may well be found, so an empty table can be demanded only under these two
  // conditions.
  if (::geteuid() == 0 && !fs::exists(kDrmtapAbsolutePath)) {
    EXPECT_FALSE(DRMTAP().loaded());
  }
  // Zero is allowed, because the load may succeed, or may have been done earlier in this process
  // before the capture began.
  EXPECT_LE(log.count_starting("libdrmtap dlopen failed"), 1);
}
