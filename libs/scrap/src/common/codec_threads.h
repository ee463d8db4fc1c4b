// How many threads a codec gets: by the cores this process may use, the
// cores free now, the load and the free memory. The encoders and decoders
// size themselves by it, below the encoder front.
#pragma once

#include <cstdint>
#include <mutex>

namespace scrap::codec {

// The host's start-up speed tests (the AV1 verdict and the encode speeds
// of each codec) take turns on the cores: each holds this while it makes
// and times an encoder, so that neither times the other's load nor holds
// its encoder beside the other's.
std::mutex& speed_test_turn();

// Threads a codec is to use, at most `limit`: half the cores the one-minute
// load leaves free, at least a quarter of the cores (every core of a
// machine with up to three), at most half of them (two on two or three
// cores), one per 2 GiB of free memory, as a power of two.
uint32_t codec_thread_num(uint32_t limit);

// Threads a decoder is to use, at most `limit`: the free cores of the ones
// this process may use (free_cores()), at least one. A viewer decodes in
// bursts, and its first picture is a key frame that takes the longest: the
// free cores it leaves idle are lost time.
uint32_t decoder_thread_num(uint32_t limit);
// The rule behind decoder_thread_num: `free_cores` (a fraction of cores) of
// the `cpus` this process may use.
uint32_t decoder_thread_num_for(uint32_t cpus, double free_cores, uint32_t limit);

// The rule behind codec_thread_num for given machine figures.
uint32_t codec_thread_num_for(uint32_t cpus, double load, uint64_t mem_available, uint32_t limit);

// The encoder threads of a libvpx encoder. VP9 synchronises its rows by
// waiting on a condition: a thread that finds no free core costs little, so
// it gets every usable core (at most kVp9Threads, and no more than the tile
// columns it codes, `vp9_tile_columns`), whatever the moment's load, and the
// start-up speed test times the threads a session gets. By the cores free
// at that moment (3 of 6 while the host started) VP9 timed 26 ms a frame
// against 14-15 with six, the default at 60 fps went to VP8 on one start
// and stayed VP9 on the next, and the encoder a viewer got had as few
// threads as the moment it was built ahead left free. Threads beyond the
// tile columns find little to do and cost CPU all the same: in the video
// bench a busy 1080p session (four columns) took the host 68-77 % of a
// core on six threads against 62-70 on four (in turn, three runs each),
// its frames 0.6-0.8 ms slower to encode at p50 (5.7-6.4 ms); on twelve
// cores 97 % on eight threads against 73 on four. VP8's rows
// wait for each other by spinning: a thread without a core of its own
// holds every other one up (on fully loaded cores two threads took 120-300
// ms for a frame that one thread encodes in 20), so it gets only the free
// cores, at least one, at most codec_thread_num's count.
constexpr uint32_t kVp9Threads = 8;
uint32_t vpx_encoder_threads_for(bool vp9, uint32_t cpus, uint32_t free_cores, uint32_t codec_threads,
                                 uint32_t vp9_tile_columns);
uint32_t vpx_encoder_threads(bool vp9, uint32_t vp9_tile_columns);
// The decoder threads of a libvpx decoder: VP9's rows wait on conditions as
// its encoder's do, so every usable core (at most kVp9Threads); with the
// three cores free when a viewer started, a whole changed 1080p screen took
// 5.6-7.4 ms to decode against 3.5-4.3 on six. VP8 and the others:
// decoder_thread_num.
uint32_t vpx_decoder_threads_for(bool vp9, uint32_t cpus, uint32_t decoder_threads);
uint32_t vpx_decoder_threads(bool vp9);

}  // namespace scrap::codec
