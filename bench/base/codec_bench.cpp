// Strict decoding against the generated parser alone, on a 1 MiB video frame
// and on a message of many small fields.
#include <benchmark/benchmark.h>

#include <random>

#include "base/protos/messages.h"

namespace {

// Gives the same bytes on each run: the generator is seeded with the constant 1, so figures from
// different runs are measured on identical input.
std::string video_frame_bytes() {
  jqb::Message msg;
  auto* frame = msg.mutable_video_frame();
  frame->set_display(1);
  auto* encoded = frame->mutable_vp9s()->add_frames();
  // 1 << 20 is 1,048,576 bytes. The loop below overwrites each zero with the low 8 bits of one
  // generator output.
  std::string data(1 << 20, '\0');
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<char>(rng());
  encoded->set_data(std::move(data));
  encoded->set_key(true);
  encoded->set_pts(123456789);
  return *base::protos::encode(msg);
}

// Here the cost lies in the number of fields, not their size: 2000 entries, with names from
// "report-0.pdf" to "report-1999.pdf", sizes from 1000 to 2999 and entry types cycling through 0,
// 1, 2.
std::string file_listing_bytes() {
  jqb::Message msg;
  auto* dir = msg.mutable_file_response()->mutable_dir();
  dir->set_path("/home/user/Documents");
  for (int i = 0; i < 2000; ++i) {
    auto* entry = dir->add_entries();
    entry->set_name("report-" + std::to_string(i) + ".pdf");
    entry->set_size(1000 + i);
    entry->set_modified_time(1700000000 + i);
    entry->set_entry_type(static_cast<jqb::FileType>(i % 3));
  }
  return *base::protos::encode(msg);
}

// The message lives outside the loop. ParseFromArray clears it before each parse, so later
// iterations can reuse memory it already holds, and the figure is that of a warm message.
void plain_parse(benchmark::State& state, const std::string& bytes) {
  jqb::Message msg;
  for (auto _ : state) {
    // ParseFromArray takes its length as an int; both inputs are far below that limit.
    bool ok = msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void strict_decode(benchmark::State& state, const std::string& bytes) {
  jqb::Message msg;
  for (auto _ : state) {
    auto st = base::protos::decode_into(msg, bytes);
    // A rejected input marks the benchmark as failed with the decoder's message, so its time is
    // not taken for a valid result.
    if (!st) state.SkipWithError(st.error().c_str());
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Works from the message descriptor and the raw bytes, with no jqb::Message to fill, which lets
// the check be set beside strict_decode on the same input.
void check_only(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto st = base::protos::check_wire(jqb::Message::descriptor(), bytes);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void encode(benchmark::State& state, const std::string& bytes) {
  jqb::Message msg;
  // Parsed once before the timed loop, so only the encoding is measured.
  msg.ParseFromString(bytes);
  for (auto _ : state) {
    auto out = base::protos::encode(msg);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the size of the input bytes, not of `out`.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void plain_serialize(benchmark::State& state, const std::string& bytes) {
  jqb::Message msg;
  msg.ParseFromString(bytes);
  for (auto _ : state) {
    std::string out = msg.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Built on the first call and kept until exit. The wrappers below pass it as an argument, so it is
// ready before the timed loop starts.
const std::string& video() {
  static const std::string bytes = video_frame_bytes();
  return bytes;
}
const std::string& listing() {
  static const std::string bytes = file_listing_bytes();
  return bytes;
}

void BM_VideoFrame1MiB_PlainParse(benchmark::State& s) { plain_parse(s, video()); }
void BM_VideoFrame1MiB_StrictDecode(benchmark::State& s) { strict_decode(s, video()); }
void BM_VideoFrame1MiB_CheckOnly(benchmark::State& s) { check_only(s, video()); }
void BM_VideoFrame1MiB_PlainSerialize(benchmark::State& s) { plain_serialize(s, video()); }
void BM_VideoFrame1MiB_Encode(benchmark::State& s) { encode(s, video()); }
void BM_FileListing2000_PlainParse(benchmark::State& s) { plain_parse(s, listing()); }
void BM_FileListing2000_StrictDecode(benchmark::State& s) { strict_decode(s, listing()); }
void BM_FileListing2000_CheckOnly(benchmark::State& s) { check_only(s, listing()); }

}  // namespace

BENCHMARK(BM_VideoFrame1MiB_PlainParse);
BENCHMARK(BM_VideoFrame1MiB_StrictDecode);
BENCHMARK(BM_VideoFrame1MiB_CheckOnly);
BENCHMARK(BM_VideoFrame1MiB_PlainSerialize);
BENCHMARK(BM_VideoFrame1MiB_Encode);
BENCHMARK(BM_FileListing2000_PlainParse);
BENCHMARK(BM_FileListing2000_StrictDecode);
BENCHMARK(BM_FileListing2000_CheckOnly);

BENCHMARK_MAIN();
