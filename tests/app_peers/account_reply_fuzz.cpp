// libFuzzer target over the API server's replies as the account models read
// them: the first byte picks the reader (page object, tag list, edit reply,
// a peer record, a server peer, a shared-book profile, a legacy book
// document), the second the HTTP status, the rest is the body. Besides
// crashes and sanitizer reports it stops when a reader fails with anything
// but its error text, when an edit reply's error grows beyond the body and
// the status, or when a success comes from anything but status 200 with an
// empty body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "account_doubles.h"
#include "fake_peer_core.h"
#include "models/ab_model.h"
#include "models/group_model.h"
#include "scripted_http_service.h"

namespace {

using namespace app::models;

const int kStatuses[] = {200, 200, 401, 404, 500, 403, 201, 0};

void readPage(const std::string& body, int status, bool list) {
  try {
    const auto j = list ? jsonDecodeRespList(body, status) : jsonDecodeRespMap(body, status);
    if (list ? !j.is_array() : !j.is_object()) std::abort();
  } catch (const std::runtime_error& e) {
    // The message: the body (when short), the decoder's text, "HTTP <status>, " first unless 200.
    if (std::string(e.what()).size() > body.size() + 600) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const int which = data[0] % 7;
  const int status = kStatuses[data[1] % 8];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (which) {
    case 0: readPage(body, status, false); break;
    case 1: readPage(body, status, true); break;
    case 2: {
      app::http::Response r;
      r.statusCode = status;
      r.body = body;
      const std::string error = jsonDecodeActionResp(r);
      if (error.empty() != (status == 200 && body.empty())) std::abort();
      if (error.size() > body.size() + 16) std::abort();
      break;
    }
    default: {
      nlohmann::json j;
      try {
        j = nlohmann::json::parse(body);
      } catch (const std::exception&) {
        return 0;
      }
      try {
        if (which == 3) {
          const Peer p = Peer::fromJson(j);
          if (Peer::fromJson(nlohmann::json::parse(p.toJson().dump())).toJson() != p.toJson()) std::abort();
        } else if (which == 4) {
          PeerPayload::fromJson(j).toPeer();
        } else if (which == 5) {
          AbProfile::fromJson(j);
        } else {
          app::ManualScheduler sched;
          app::testing::FakePeerCore core{sched};
          LocalEventRegistry reg;
          testsupport::ScriptedHttpService http{sched};
          app::testing::FakeAccount account;
          PeerList none;
          AbModel ab(core, reg, http, account, sched, none, false);
          LegacyAb book(ab);
          book.deserialize(j);
          // Every tag has a colour after a rebuild.
          for (const auto& t : book.tags) {
            if (!book.tagColors.count(t)) std::abort();
          }
          book.serialize();
        }
      } catch (const std::exception&) {
        // A record of the wrong shape is an error of the operation, never more.
      }
    }
  }
  return 0;
}
