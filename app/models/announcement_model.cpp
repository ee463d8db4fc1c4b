#include "models/announcement_model.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "models/common/debug_print.h"

namespace app::models {

namespace {

// A value as text whatever its JSON type; `fallback` when absent or null.
std::string announcementModelTextOf(const nlohmann::json& j, const char* key, std::string fallback = "") {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::int64_t announcementModelIdOf(const nlohmann::json& j) {
  auto it = j.find("id");
  if (it == j.end()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    return it->get<std::int64_t>();
  }
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

VqAnnouncement VqAnnouncement::fromJson(const nlohmann::json& j) {
  VqAnnouncement a;
  if (!j.is_object()) return a;
  a.id = announcementModelIdOf(j);
  a.level = announcementModelTextOf(j, "level", "info");
  a.title = announcementModelTextOf(j, "title");
  a.body = announcementModelTextOf(j, "body");
  a.link = announcementModelTextOf(j, "link");
  return a;
}

bool VqAnnouncement::hasDetailsLink() const { return link.rfind("https://", 0) == 0; }

AnnouncementModel::AnnouncementModel(CoreApi& core, http::HttpService& http, Scheduler& sched,
                                     AccountContext& account)
    : core_(core), http_(http), sched_(sched), account_(account) {}

AnnouncementModel::~AnnouncementModel() {
  *alive_ = false;
  if (timer_ != 0) sched_.cancel(timer_);
}

void AnnouncementModel::start() {
  if (timer_ != 0) return;
  refresh().detachLogged();
  timer_ = sched_.schedule(kAnnouncementRefreshPeriod, [this] { refresh().detachLogged(); }, /*repeat=*/true);
}

Task<void> AnnouncementModel::refresh() {
  const std::weak_ptr<bool> alive = alive_;
  try {
    auto api = co_await core_.mainGetApiServer();
    if (alive.expired()) co_return;
    if (!api) throw std::runtime_error(api.error());
    if (blank(*api)) co_return;
    // The server knows English and one other table; the core names ours.
    const std::string lang = account_.translate("vq-lang-code") == "en" ? "en" : "tr";
    std::optional<http::Headers> headers;
    if (const std::string token = readLocalOption(core_, "access_token"); !token.empty())
      headers = http::Headers{{"Authorization", "Bearer " + token}};
    auto resp = co_await http_.sendRequest(*api + "/api/v1/announcements?lang=" + lang, http::HttpMethod::get,
                                           std::move(headers), std::nullopt);
    if (alive.expired()) co_return;
    if (!resp) throw std::runtime_error(resp.error());
    if (resp->statusCode != 200) co_return;
    const auto doc = nlohmann::json::parse(http::decode_http_response(*resp));
    std::vector<VqAnnouncement> list;
    if (doc.is_object()) {
      if (auto it = doc.find("announcements"); it != doc.end() && it->is_array()) {
        // Read after the reply: a dismissal made meanwhile already counts.
        const auto gone = dismissed();
        for (const auto& e : *it) {
          if (!e.is_object()) continue;
          auto a = VqAnnouncement::fromJson(e);
          if (a.title.empty() || gone.count(a.id)) continue;
          list.push_back(std::move(a));
        }
      }
    }
    replace(std::move(list));
  } catch (const std::exception& e) {
    debugPrint(std::string("announcements: ") + e.what());
  }
}

std::set<std::int64_t> AnnouncementModel::dismissed() {
  std::set<std::int64_t> ids;
  const auto doc = nlohmann::json::parse(readLocalOption(core_, kDismissedAnnouncementsOption), nullptr, false);
  if (!doc.is_array()) return ids;
  for (const auto& e : doc) {
    if (e.is_number_integer()) ids.insert(e.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(e.get<std::uint64_t>(), INT64_MAX)) : e.get<std::int64_t>());
  }
  return ids;
}

Task<void> AnnouncementModel::dismiss(VqAnnouncement a) {
  const std::weak_ptr<bool> alive = alive_;
  auto ids = dismissed();
  ids.insert(a.id);
  // Only the largest ids are kept.
  while (ids.size() > kMaxDismissedAnnouncements) ids.erase(ids.begin());
  const nlohmann::json stored(std::vector<std::int64_t>(ids.begin(), ids.end()));
  auto done = co_await core_.mainSetLocalOption(kDismissedAnnouncementsOption, stored.dump());
  if (alive.expired()) co_return;
  if (!done) debugPrint("announcements: " + done.error());
  auto list = announcements_;
  std::erase_if(list, [&](const VqAnnouncement& x) { return x.id == a.id; });
  replace(std::move(list));
}

void AnnouncementModel::replace(std::vector<VqAnnouncement> list) {
  announcements_ = std::move(list);
  notifyListeners();
}

}  // namespace app::models
