// libFuzzer target over the API server's answers to the host's audit posts:
// the input is up to three answers (a byte picking the HTTP status, or no
// answer at all, then a 16-bit big-endian length and the body), handed out
// one per attempt of one post, with time on a manual clock. Besides crashes
// and sanitizer reports it stops when a post is attempted more than three
// times or waits longer than its deadline allows, when it succeeds on
// anything but a 2xx answer with an empty body, or when its error text
// grows with the body.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/services/audit_post.h"
#include "vexo_common/clock.h"

namespace {

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<int, 12> kStatus = {0, 200, 201, 204, 299, 199, 300, 404, 408, 429, 500, 503};
  std::vector<Answer> answers;
  for (std::size_t at = 0; at + 3 <= size && answers.size() < 3;) {
    const std::size_t len = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    answers.push_back({kStatus[data[at] % kStatus.size()], std::string(reinterpret_cast<const char*>(data + at + 3), len)});
    at += 3 + len;
  }
  if (answers.empty()) return 0;
  vexo_common::ManualClock clock;
  std::size_t calls = 0;
  const Answer* last = nullptr;
  auto post = [&](const std::string&, const std::string&,
                  const vexo_common::StopToken*) -> vexo_common::Result<std::pair<int, std::string>> {
    last = &answers[std::min(calls, answers.size() - 1)];
    ++calls;
    if (last->status == 0) return vexo_common::Err("Connection refused");
    return std::make_pair(last->status, last->body);
  };
  const auto start = clock.now();
  auto st = server::post_audit(nlohmann::json{{"id", "1"}}, "http://127.0.0.1:1/api/audit/conn", clock, post);
  if (calls < 1 || calls > 3) std::abort();
  if (clock.now() - start > std::chrono::seconds(120)) std::abort();
  if (st && !(last->status >= 200 && last->status <= 299 && blank(last->body))) std::abort();
  if (!st && st.error().size() > 1024) std::abort();
  return 0;
}
