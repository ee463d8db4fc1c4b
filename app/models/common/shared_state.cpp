#include "models/common/shared_state.h"

namespace app::shared_state {

void initSharedStates(SharedStates& s, const std::string& peerId) {
  PrivacyModeState.init(s, peerId);
  BlockInputState.init(s, peerId);
  CurrentDisplayState.init(s, peerId);
  KeyboardEnabledState.init(s, peerId);
  ShowRemoteCursorState.init(s, peerId);
  ShowRemoteCursorLockState.init(s, peerId);
  RemoteCursorMovedState.init(s, peerId);
  FingerprintState.init(s, peerId);
  ZoomCursorOption.init(s, peerId);
  UnreadChatCountState.init(s, peerId);
}

void removeSharedStates(SharedStates& s, const std::string& peerId) {
  PrivacyModeState.remove(s, peerId);
  BlockInputState.remove(s, peerId);
  CurrentDisplayState.remove(s, peerId);
  ShowRemoteCursorState.remove(s, peerId);
  ShowRemoteCursorLockState.remove(s, peerId);
  KeyboardEnabledState.remove(s, peerId);
  RemoteCursorMovedState.remove(s, peerId);
  FingerprintState.remove(s, peerId);
  ZoomCursorOption.remove(s, peerId);
  UnreadChatCountState.remove(s, peerId);
}

void initRemoteCount(SharedStates& s) { s.put<std::int64_t>(kRemoteCountTag, 1).set(1); }

}  // namespace app::shared_state
