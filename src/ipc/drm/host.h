// What the root service's DRM capture needs from the rest of the program:
// the capture library, where the device nodes are, the settings and the
// session facts, the peer check of the protected channels, and the clock.
// The service passes the real ones (SystemDrmHost in server.h); tests pass
// their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ipc/ipc_auth.h"
#include "scrap/drm/drmtap.h"
#include "vexo_common/clock.h"

namespace ipc::drm {

class DrmHost {
 public:
  virtual ~DrmHost() = default;
  // The loaded capture library (empty: DRM capture unavailable).
  virtual const scrap::drm::Drmtap& drmtap() = 0;
  // The folder of the DRM device nodes ("/dev/dri").
  virtual std::string dev_dri() const = 0;
  // The "_drm" socket.
  virtual std::string socket_path() const = 0;
  // "allow-drm-capture" or NORVALIS_DRM_CAPTURE is "Y".
  virtual bool allow_drm_capture() = 0;
  virtual bool is_x11_session() = 0;
  // The cached uid text of the active graphical session.
  virtual std::optional<std::string> active_uid_text() = 0;
  // The active user as the admission reads it without waiting; none when it
  // is not known now. The uid of active_uid_text unless overridden.
  virtual std::optional<ipc::KnownActiveUid> known_active_uid();
  // Root, or a process of the active user running this program.
  virtual bool check_protected_peer(int fd) = 0;
  virtual std::string option(const std::string& key) = 0;
  // The uinput device node ("/dev/uinput").
  virtual std::string uinput_path() const = 0;
  virtual std::shared_ptr<vexo_common::Clock> clock() = 0;
};

}  // namespace ipc::drm
