// The hardware codec layer's RAM encoder and decoder against bare libavcodec
// doing the same work: libx264 (zero latency, 1080p NV12) standing in for a
// hardware encoder, FFmpeg's "h264" decoder. The layer adds the frame
// layout check and the packet copy (encoder) and one copy of every plane
// (decoder); the ratio of frames per second is printed after the runs.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <climits>
#include <cstdio>
#include <vector>

#include "hwcodec/ram.h"

namespace {

constexpr int kW = 1920, kH = 1080, kKbs = 4004;
constexpr int kDecodeThreads = 4;

double g_fps[4] = {0, 0, 0, 0};  // layer encode, bare encode, layer decode, bare decode

// A frame of the NV12 layout `ls0`/`ls1` whose pattern moves with `t`.
std::vector<uint8_t> frame(int ls0, int ls1, int t) {
  std::vector<uint8_t> f(size_t(ls0) * kH + size_t(ls1) * kH / 2, 128);
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) f[size_t(y) * ls0 + x] = uint8_t((x + y + t * 8) / 16 % 2 ? 200 : 40);
  return f;
}

hwcodec::RamEncoderParams params() {
  hwcodec::RamEncoderParams p;
  p.name = "libx264";
  p.width = kW;
  p.height = kH;
  p.pixfmt = hwcodec::kPixfmtNv12;
  p.fps = 30;
  p.gop = INT_MAX;
  p.rc = 1;
  p.kbs = kKbs;
  p.thread_count = 1;
  return p;
}

void BM_RamEncoder(benchmark::State& state) {
  auto e = hwcodec::RamEncoder::create(params());
  if (!e) return state.SkipWithError("no libx264");
  std::vector<std::vector<uint8_t>> frames;
  for (int t = 0; t < 8; t++) frames.push_back(frame(e->linesize()[0], e->linesize()[1], t));
  int64_t pts = 0;
  for (auto _ : state) {
    const auto* out = e->encode(frames[size_t(pts % 8)], pts);
    benchmark::DoNotOptimize(out);
    pts++;
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same settings as the layer gives its context, on bare libavcodec.
AVCodecContext* bare_encoder() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = kW;
  c->height = kH;
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->has_b_frames = 0;
  c->max_b_frames = 0;
  c->gop_size = INT_MAX;
  c->keyint_min = INT_MAX;
  c->bit_rate = int64_t(kKbs) * 1000;
  c->time_base = AVRational{1, 1000};
  c->framerate = AVRational{30, 1};
  c->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
  c->slices = 1;
  c->thread_count = 1;
  c->thread_type = FF_THREAD_SLICE;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_range = AVCOL_RANGE_MPEG;
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
  return c;
}

void BM_BareEncoder(benchmark::State& state) {
  AVCodecContext* c = bare_encoder();
  if (!c) return state.SkipWithError("no libx264");
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_NV12;
  f->width = kW;
  f->height = kH;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<std::vector<uint8_t>> frames;
  for (int t = 0; t < 8; t++) frames.push_back(frame(f->linesize[0], f->linesize[1], t));
  int64_t pts = 0;
  for (auto _ : state) {
    av_frame_make_writable(f);
    auto& buf = frames[size_t(pts % 8)];
    f->data[0] = buf.data();
    f->data[1] = buf.data() + size_t(f->linesize[0]) * kH;
    f->pts = pts++;
    avcodec_send_frame(c, f);
    while (avcodec_receive_packet(c, pkt) == 0) {
      std::vector<uint8_t> copy(pkt->data, pkt->data + pkt->size);  // the caller keeps its packets too
      benchmark::DoNotOptimize(copy.data());
      av_packet_unref(pkt);
    }
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
}

// 60 packets of the moving pattern, made once.
const std::vector<std::vector<uint8_t>>& stream() {
  static const std::vector<std::vector<uint8_t>> packets = [] {
    std::vector<std::vector<uint8_t>> out;
    auto e = hwcodec::RamEncoder::create(params());
    if (!e) return out;
    for (int t = 0; t < 60; t++) {
      const auto f = frame(e->linesize()[0], e->linesize()[1], t);
      if (const auto* p = e->encode(f, t))
        for (const auto& pk : *p) out.push_back(pk.data);
    }
    return out;
  }();
  return packets;
}

void BM_RamDecoder(benchmark::State& state) {
  const auto& packets = stream();
  if (packets.empty()) return state.SkipWithError("no stream");
  std::unique_ptr<hwcodec::RamDecoder> d;
  size_t i = 0;
  for (auto _ : state) {
    // The stream starts again with a fresh decoder at its key frame.
    if (i % packets.size() == 0) {
      state.PauseTiming();
      d = hwcodec::RamDecoder::create({"h264", 0, kDecodeThreads});
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(d->decode(packets[i++ % packets.size()]));
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareDecoder(benchmark::State& state) {
  const auto& packets = stream();
  if (packets.empty()) return state.SkipWithError("no stream");
  const AVCodec* codec = avcodec_find_decoder_by_name("h264");
  AVCodecContext* c = nullptr;
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  size_t i = 0;
  for (auto _ : state) {
    if (i % packets.size() == 0) {
      state.PauseTiming();
      avcodec_free_context(&c);
      c = avcodec_alloc_context3(codec);
      c->flags |= AV_CODEC_FLAG_LOW_DELAY;
      c->thread_count = kDecodeThreads;
      c->thread_type = FF_THREAD_SLICE;
      avcodec_open2(c, codec, nullptr);
      state.ResumeTiming();
    }
    auto& p = packets[i++ % packets.size()];
    pkt->data = const_cast<uint8_t*>(p.data());
    pkt->size = int(p.size());
    avcodec_send_packet(c, pkt);
    while (avcodec_receive_frame(c, f) == 0) benchmark::DoNotOptimize(f->data[0]);
    av_packet_unref(pkt);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
}

// Keeps each run's frames per second for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("fps");
      if (it == r.counters.end()) continue;
      const std::string n = r.benchmark_name();
      const int slot = n.rfind("BM_RamEncoder", 0) == 0   ? 0
                       : n.rfind("BM_BareEncoder", 0) == 0 ? 1
                       : n.rfind("BM_RamDecoder", 0) == 0  ? 2
                                                          : 3;
      g_fps[slot] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_RamEncoder)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareEncoder)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RamDecoder)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareDecoder)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_fps[1] > 0) std::printf("RamEncoder / bare libavcodec: %.3fx frames/s\n", g_fps[0] / g_fps[1]);
  if (g_fps[3] > 0) std::printf("RamDecoder / bare libavcodec: %.3fx frames/s\n", g_fps[2] / g_fps[3]);
  benchmark::Shutdown();
  return 0;
}
