// The encoders built ahead of a display's next run: at a viewer's login, at
// the end of a display's run, and the spares of the host's start, each
// warmed up when its codec is the one expected, so that a viewer's first
// picture does not wait for an encoder's set-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "scrap/common/codec.h"
#include "server/services/built_ahead_slots.h"
#include "server/services/host_context.h"
#include "server/services/video_encoder_config.h"
#include "server/services/video_service_options.h"
#include "vexo_common/clock.h"

namespace server::video_service {

// A spare (built when the host server starts, and when a display's run
// starts or ends) is kept until a run takes it: a fresh encoder holds little
// memory, and the next viewer, even hours later, then waits for no encoder
// set-up.
inline constexpr std::optional<std::chrono::nanoseconds> kUntilTaken;

// The prepared encoder of the display and codec when one is built (or being
// built, then waited for) for the same configuration apart from the quality,
// which is then set to the run's. Whatever the answer, the slot is free
// afterwards.
std::optional<EncoderBundle> take_prepared_encoder(AheadSlots& ahead, std::size_t display,
                                                   scrap::codec::CodecFormat format,
                                                   const scrap::codec::EncoderConfig& config, bool i444,
                                                   vexo_common::Clock& clock);

// Large blocks (from 128 KiB, the allocator's starting threshold) each get a
// mapping of their own, for good. Left to itself the allocator raises that
// threshold to the size of the largest mapped block freed (a frame buffer, a
// few MB): a viewer's later encoders then land in the arenas, where their
// zeroed buffers stay resident (the codec layer gives back the zeroed pages
// of mapped blocks only) and, freed, leave holes the arenas keep. The cost
// is a mapping call for each large block made, a handful per run.
void keep_large_blocks_mapped();

// Builds the encoder of the display's next run on a thread of its own and
// keeps it in the options' host context for `keep` (nullopt: until a run
// takes it), of the negotiated codec unless `format` names the one to expect.
void build_encoder_ahead(std::size_t display, VideoServiceOptions options,
                         std::optional<std::chrono::nanoseconds> keep,
                         std::optional<scrap::codec::CodecFormat> format = std::nullopt);

// Starts building the encoder of a display's first run ahead of it, on a
// thread of its own, so that the first picture of a new viewer does not wait
// for the encoder's set-up (hundreds of ms at 1080p): called when a viewer
// has logged in. The run takes it if the configuration still fits; one not
// taken within 10 s is dropped. At most one per display and codec at a
// time; software encoders only. A display's run builds one the same way for
// the display's next run when it ends (when none of its codec is built
// already); those are kept until a run takes them. Kept in `options.host`,
// which the builder does not keep alive: it is stopped and joined when the
// context goes. Builds none while the host's encode speed test runs (the
// spares built when it ends serve).
void prepare_encoder_ahead(std::size_t display, VideoServiceOptions options);

// Builds spare encoders for the primary display when the host server
// starts, so that the host's first viewer does not wait for their set-up;
// kept until a run takes them: one of VP9 and one of VP8, once the encode
// speed test at that display's size is over. Does nothing without an X11
// display. Kept in `options.host`, which the wait for the speed test holds.
void prepare_spare_encoder(VideoServiceOptions options);

// Drops the encoders built ahead in the context that no run has taken,
// waiting for the builds under way to end.
void drop_spare_encoders(HostContext& host);

}  // namespace server::video_service
