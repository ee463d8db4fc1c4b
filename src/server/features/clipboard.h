// The clipboard of a host connection: content the peer copied goes into
// this host's clipboard, the host's content goes out in the form the peer
// understands, and the file clipboard's protocol runs for peers allowed it.
#pragma once

#include <cstdint>
#include <optional>

#include "server/features/feature.h"
#include "server/services/service.h"

namespace server::features {

class ClipboardFeature final : public ConnectionFeature {
 public:
  explicit ClipboardFeature(FeatureHost& host) : host_(host) {}

  // `clipboard` and `multi_clipboards` from the peer: written into the
  // host's clipboard (host side) in a remote-desktop session whose clipboard
  // is allowed; dropped otherwise. `cliprdr`: the file clipboard's protocol
  // for a peer of 1.3.8 or later with file transfer allowed.
  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // The connection ends: its peer no longer serves files to this host's
  // clipboard file system.
  void on_close() override;

  // The host's `multi_clipboards` as this peer takes it: as it is, its text
  // alone for an older peer, or nothing (null) when such a peer gets none.
  SharedMessage for_peer(SharedMessage msg) const;

  // The permission and the peer's options allow the clipboard (and its
  // files).
  bool enabled() const;
  bool files_enabled() const;

 private:
  std::vector<jqb::Message> run_cliprdr(const jqb::Cliprdr& msg);
  vexo_common::Task<bool> on_cliprdr(const jqb::Cliprdr& msg);

  FeatureHost& host_;
};

// The file permission (or file transfer) was taken from connection
// `conn_id`: what its peer pasted here goes from the clipboard file system's
// tree, and the desktop clipboard stops offering it. On a thread of its own;
// returns at once.
void try_empty_clipboard_files(std::int32_t conn_id);

}  // namespace server::features
