// The few classes of libwebm's muxer the WebM writer uses, declared against
// the shared library Debian ships (libwebm.so.1, 1.0.0.2x): its development
// package installs only the headers of the newer parser, not the muxer's.
//
// Every member declared here is an exported symbol of the library (checked
// with `nm -DC libwebm.so.1`): the constructors, destructors and methods are
// called by their mangled names, so their parameter types must stay exactly
// as they are. IMkvWriter's virtual functions are called by the library
// through the vtable and are declared in the library's order. Segment is
// allocated by us, so it reserves more room than the library's object needs
// (about 2.5 KiB); its track list lives at `kTracksOffset` (read from
// Segment::AddVideoTrack, which passes `this + 0x98` to Tracks::AddTrack).
// The writer's tests read every written file back, which shows a mismatch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mkvmuxer {

class IMkvWriter {
 public:
  // Writes `len` bytes at the current position; 0 on success.
  virtual std::int32_t Write(const void* buf, std::uint32_t len) = 0;
  // The current position, or a negative value on failure.
  virtual long long Position() const = 0;
  // Seeks to an absolute position; 0 on success.
  virtual std::int32_t Position(long long position) = 0;
  virtual bool Seekable() const = 0;
  virtual void ElementStartNotify(unsigned long long element_id, long long position) = 0;

 protected:
  IMkvWriter();
  virtual ~IMkvWriter();
};

class Track {
 public:
  void set_codec_id(const char* codec_id);
  bool SetCodecPrivate(const std::uint8_t* codec_private, std::uint64_t length);

  Track() = delete;
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;
};

class Tracks {
 public:
  Track* GetTrackByNumber(std::uint64_t track_number) const;

  Tracks() = delete;
  Tracks(const Tracks&) = delete;
  Tracks& operator=(const Tracks&) = delete;
};

class Segment {
 public:
  Segment();
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  bool Init(IMkvWriter* writer);
  // The new track's number, or 0 on failure; `number` 0 lets the library
  // choose it. The track's codec is "V_VP8" until set.
  std::uint64_t AddVideoTrack(int width, int height, int number);
  bool AddFrame(const std::uint8_t* data, std::uint64_t length, std::uint64_t track_number,
                std::uint64_t timestamp_ns, bool is_key);
  bool Finalize();

  Track* GetTrackByNumber(std::uint64_t track_number) const {
    return reinterpret_cast<const Tracks*>(storage_ + kTracksOffset)->GetTrackByNumber(track_number);
  }

 private:
  static constexpr std::size_t kTracksOffset = 0x98;
  alignas(16) unsigned char storage_[8192];
};

}  // namespace mkvmuxer
