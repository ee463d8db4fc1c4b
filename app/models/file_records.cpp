#include "models/file_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace app::models {

std::string lowerName(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

using vexo_common::Err;
using vexo_common::Status;

std::string sortByText(SortBy s) {
  switch (s) {
    case SortBy::name: return "Name";
    case SortBy::type: return "Type";
    case SortBy::modified: return "Modified";
    case SortBy::size: return "Size";
  }
  return "Name";
}

namespace {

// The listing's integers must be JSON integers, its texts JSON strings.
Result<std::int64_t> intKey(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return Err(std::string("missing key \"") + key + "\"");
  if (!it->is_number_integer()) return Err(std::string("key \"") + key + "\" is not an integer");
  return it->get<std::int64_t>();
}

Result<std::string> textKey(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return Err(std::string("missing key \"") + key + "\"");
  if (!it->is_string()) return Err(std::string("key \"") + key + "\" is not a string");
  return it->get<std::string>();
}

// One entry object of a listing, every key with its exact JSON type.
Result<Entry> entryOf(const nlohmann::json& e) {
  Entry x;
  auto type = intKey(e, "entry_type");
  if (!type) return type.err();
  auto name = textKey(e, "name");
  if (!name) return name.err();
  auto size = intKey(e, "size");
  if (!size) return size.err();
  auto mtime = intKey(e, "modified_time");
  if (!mtime) return mtime.err();
  x.entryType = *type;
  x.name = std::move(*name);
  x.size = *size;
  x.modifiedTime = *mtime;
  return x;
}

std::string fileRecordsLower(std::string s) { return lowerName(std::move(s)); }

// Names compared as lowerName would have them, without making the lowered
// copies: a sort of hundreds of thousands of names compares millions of
// times.
int compareLowered(const std::string& a, const std::string& b) {
  const auto lower = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string extensionKey(const std::string& name) {
  const auto l = fileRecordsLower(name);
  const auto dot = l.rfind('.');
  return dot == std::string::npos ? l : l.substr(dot + 1);
}

}  // namespace

Result<FileDirectory> FileDirectory::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Err("a listing is not a JSON object");
  FileDirectory d;
  auto id = intKey(j, "id");
  if (!id) return id.err();
  auto path = textKey(j, "path");
  if (!path) return path.err();
  auto entries = j.find("entries");
  if (entries == j.end() || !entries->is_array()) return Err("key \"entries\" is not an array");
  d.id = *id;
  d.path = *path;
  for (const auto& e : *entries) {
    if (!e.is_object()) return Err("an entry is not a JSON object");
    auto x = entryOf(e);
    if (!x) return x.err();
    d.entries.push_back(std::move(*x));
  }
  return d;
}

namespace {

// Reads a listing's text straight into its entries. A listing can hold
// hundreds of thousands of entries, and its JSON tree would cost tens of
// times its text: only one entry at a time is held as JSON, and the checks
// are those of fromJson, on that entry.
class ListingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  ListingReader(FileDirectory& dir, std::size_t expectedEntries) : expected(expectedEntries), dir_(dir) {}
  std::size_t expected;  // the entries made room for at once
  std::string error;
  bool sawId = false, sawPath = false, sawEntries = false;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t& v) override { return value(nlohmann::json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return open(nlohmann::json::object());
  }
  bool end_object() override {
    if (stack_.empty() && depth_ == 1) {
      --depth_;
      return true;
    }
    return close();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("a listing is not a JSON object");
    if (stack_.empty() && depth_ == 1 && key_ == "entries") {
      ++depth_;
      inEntries_ = true;
      sawEntries = true;
      dir_.entries.clear();
      dir_.entries.reserve(expected);
      return true;
    }
    return open(nlohmann::json::array());
  }
  bool end_array() override {
    if (stack_.empty() && inEntries_ && depth_ == 2) {
      inEntries_ = false;
      --depth_;
      return true;
    }
    return close();
  }
  bool key(string_t& k) override {
    if (!stack_.empty()) {
      pendingKey_ = k;
    } else if (depth_ == 1) {
      key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail("a listing is not valid JSON");
  }

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // A value inside an entry (or inside another top-level value) joins the
  // JSON being built; at the top it is one of the listing's keys.
  template <class V>
  bool value(V&& v) {
    if (depth_ == 0) return fail("a listing is not a JSON object");
    if (stack_.empty()) {
      if (inEntries_ && depth_ == 2) return fail("an entry is not a JSON object");
      return topValue(nlohmann::json(std::forward<V>(v)));
    }
    place(nlohmann::json(std::forward<V>(v)));
    return true;
  }
  bool topValue(nlohmann::json v) {
    if (key_ == "id") {
      if (!v.is_number_integer()) return fail("key \"id\" is not an integer");
      dir_.id = v.get<std::int64_t>();
      sawId = true;
    } else if (key_ == "path") {
      if (!v.is_string()) return fail("key \"path\" is not a string");
      dir_.path = v.get_ref<const std::string&>();
      sawPath = true;
    } else if (key_ == "entries") {
      return fail("key \"entries\" is not an array");
    }
    return true;
  }
  nlohmann::json* place(nlohmann::json v) {
    auto& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    auto& slot = top[pendingKey_];
    slot = std::move(v);
    return &slot;
  }
  bool open(nlohmann::json v) {
    if (stack_.empty()) {
      current_ = std::move(v);
      stack_.push_back(&current_);
    } else {
      stack_.push_back(place(std::move(v)));
    }
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (!stack_.empty()) return true;
    if (inEntries_ && depth_ == 2) {
      if (!current_.is_object()) return fail("an entry is not a JSON object");
      auto e = entryOf(current_);
      if (!e) return fail(e.error());
      dir_.entries.push_back(std::move(*e));
    } else if (depth_ == 1 && key_ == "entries") {
      return fail("key \"entries\" is not an array");
    } else if (depth_ == 1) {
      if (auto st = topValue(std::move(current_)); !st) return false;
    }
    current_ = nullptr;
    return true;
  }

  FileDirectory& dir_;
  int depth_ = 0;  // 1 inside the listing, 2 inside its entries
  bool inEntries_ = false;
  std::string key_;
  std::string pendingKey_;
  nlohmann::json current_;
  std::vector<nlohmann::json*> stack_;
};

}  // namespace

Result<FileDirectory> FileDirectory::parse(const std::string& text) {
  // Room for the entries is made once: grown by doubling, the rows would
  // hold up to three times their size while they are read. The count of
  // entry keys is bounded by the smallest text an entry can have, so a
  // text of repeated keys reserves no more than a real listing of its size.
  constexpr std::string_view kTypeKey = "\"entry_type\"";
  constexpr std::size_t kSmallestEntry = sizeof(R"({"entry_type":0,"modified_time":0,"name":"","size":0})") - 1;
  std::size_t keys = 0;
  for (auto at = text.find(kTypeKey); at != std::string::npos; at = text.find(kTypeKey, at + kTypeKey.size())) ++keys;
  FileDirectory d;
  ListingReader reader(d, std::min(keys, text.size() / kSmallestEntry));
  const bool ok = nlohmann::json::sax_parse(text, &reader);
  if (!ok) return Err(reader.error.empty() ? std::string("a listing is not valid JSON") : reader.error);
  if (!reader.sawId) return Err("missing key \"id\"");
  if (!reader.sawPath) return Err("missing key \"path\"");
  if (!reader.sawEntries) return Err("key \"entries\" is not an array");
  if (d.entries.capacity() - d.entries.size() > d.entries.size() / 8) d.entries.shrink_to_fit();
  return d;
}

void FileDirectory::format(bool isWindows, const SortBy* sort) {
  for (auto& e : entries) e.path = path_util::join(path, e.name, isWindows);
  if (sort) changeSortStyle(*sort);
}

void FileDirectory::changeSortStyle(SortBy sortBy, bool ascending) {
  // The order is found over the rows' indices and then applied in place: a
  // listing can hold hundreds of thousands of entries, and sorting the rows
  // themselves stably would hold them twice. Ties keep their order.
  const std::size_t n = entries.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  const auto& e = entries;
  std::size_t folders = 0;
  if (sortBy == SortBy::modified) {
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      if (e[x].modifiedTime != e[y].modifiedTime) return e[x].modifiedTime > e[y].modifiedTime;
      return x < y;
    });
    if (!ascending) std::reverse(order.begin(), order.end());
  } else {
    // Folders (drives and links to folders too) first, by name; then the
    // files by the chosen key.
    const auto fileKey = [&](std::size_t x, std::size_t y) -> int {
      switch (sortBy) {
        case SortBy::type: {
          const auto a = extensionKey(e[x].name), b = extensionKey(e[y].name);
          return a < b ? -1 : (b < a ? 1 : 0);
        }
        case SortBy::size: return e[x].size > e[y].size ? -1 : (e[x].size < e[y].size ? 1 : 0);
        case SortBy::name:
        case SortBy::modified: break;
      }
      return compareLowered(e[x].name, e[y].name);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const bool fileX = e[x].entryType > 3, fileY = e[y].entryType > 3;
      if (fileX != fileY) return fileY;
      const int c = fileX ? fileKey(x, y) : compareLowered(e[x].name, e[y].name);
      return c != 0 ? c < 0 : x < y;
    });
    folders = static_cast<std::size_t>(std::count_if(e.begin(), e.end(), [](const Entry& x) { return x.entryType <= 3; }));
    if (!ascending) {
      std::reverse(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(folders));
      std::reverse(order.begin() + static_cast<std::ptrdiff_t>(folders), order.end());
    }
  }
  // Row k takes entry order[k], one cycle of moves at a time; a row placed
  // is marked by order[k] == k.
  for (std::size_t start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    Entry held = std::move(entries[start]);
    std::size_t k = start;
    for (;;) {
      const std::size_t from = order[k];
      order[k] = k;
      if (from == start) {
        entries[k] = std::move(held);
        break;
      }
      entries[k] = std::move(entries[from]);
      k = from;
    }
  }
}

std::string jobStateDisplay(JobState s) {
  switch (s) {
    case JobState::none: return "Waiting";
    case JobState::inProgress: return "Transfer file";
    case JobState::done: return "Finished";
    case JobState::error: return "Error";
    case JobState::paused: return "";
  }
  return "";
}

std::string JobProgress::display(const Translate& tr) const {
  const auto text = [&](const std::string& t) { return tr && !t.empty() ? tr(t) : t; };
  if (type == JobType::transfer && state == JobState::done) {
    if (err == "cancel") return text("Cancel");
    // A job of one skipped file ends with the error "skipped"; one whose
    // files were all skipped ends done, with their count.
    if (err == "skipped" || (fileCount > 0 && skippedCount >= fileCount)) return text("Skipped");
  } else if (type == JobType::deleteFile && err == "cancel") {
    return text("Cancel");
  }
  return text(jobStateDisplay(state));
}

std::string JobProgress::percentText() const {
  const double ratio = totalSize < 1 ? 0.0 : static_cast<double>(finishedSize) / static_cast<double>(totalSize);
  return std::to_string(static_cast<long long>(std::llround(ratio * 100))) + "%";
}

std::string JobProgress::getStatus(const Translate& tr, const Translate& sized) {
  std::int64_t shown = progressReported ? fileNum + 1 : fileNum;
  if (state == JobState::done) {
    finishedSize = totalSize;
    shown = fileCount;
  } else {
    shown = std::min(shown, fileCount);
  }
  const std::string count = std::to_string(shown) + "/" + std::to_string(fileCount) + " " +
                            (tr ? tr("vq-ft-files-unit") : std::string("files"));
  const auto sizeText = [&sized](const std::string& size) { return sized ? sized(size) : size; };
  const std::string total = totalSize < 1 ? "" : sizeText(readableFileSize(static_cast<double>(totalSize)));
  const std::string progress = (totalSize < 1 || finishedSize < 1)
                                   ? ""
                                   : sizeText(readableFileSize(static_cast<double>(finishedSize)) + " / " +
                                              readableFileSize(static_cast<double>(totalSize)));
  auto append = [](std::string& s, const std::string& part, const char* sep) {
    if (part.empty()) return;
    if (!s.empty()) s += sep;
    s += part;
  };
  switch (type) {
    case JobType::deleteFile: return display(tr);
    case JobType::deleteDir: {
      std::string s = (state == JobState::done || state == JobState::error) ? display(tr) : "";
      append(s, count, " ");
      append(s, total, ", ");
      return s;
    }
    case JobType::transfer: {
      std::string s = (state == JobState::inProgress || state == JobState::none) ? "" : display(tr);
      append(s, count, ", ");
      if (state != JobState::inProgress) append(s, total, ", ");
      if (state == JobState::inProgress) append(s, progress, ", ");
      if (linksSkipped > 0)
        append(s, std::to_string(linksSkipped) + (linksSkipped == 1 ? " symbolic link" : " symbolic links") +
                      " skipped (links are not followed)",
               ", ");
      return s;
    }
  }
  return "";
}

std::string readableFileSize(double x) {
  char buf[64];
  if (x < 1024) {
    std::snprintf(buf, sizeof buf, "%.2f B", x);
  } else if (x < 1048576) {
    std::snprintf(buf, sizeof buf, "%.2f KB", x / 1024);
  } else if (x >= 1073741824) {
    std::snprintf(buf, sizeof buf, "%.2f GB", x / 1073741824);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f MB", x / 1048576);
  }
  return buf;
}

namespace path_util {

namespace {

bool isSep(char c, bool win) { return c == '/' || (win && c == '\\'); }
char sepOf(bool win) { return win ? '\\' : '/'; }

// The root of a path ("/", "C:\", "C:", "\\srv\share\", "\") and its length.
std::size_t rootLength(const std::string& p, bool win) {
  if (!win) return (!p.empty() && p[0] == '/') ? 1 : 0;
  if (p.size() >= 2 && isSep(p[0], true) && isSep(p[1], true)) {
    // A network share: two separators, a server, a separator, a share.
    std::size_t i = p.find_first_of("/\\", 2);
    if (i == std::string::npos) return p.size();
    i = p.find_first_of("/\\", i + 1);
    return i == std::string::npos ? p.size() : i + 1;
  }
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    return (p.size() >= 3 && isSep(p[2], true)) ? 3 : 2;
  }
  return (!p.empty() && isSep(p[0], true)) ? 1 : 0;
}

struct Parsed {
  std::string root;
  std::vector<std::string> parts;
};

Parsed parse(const std::string& p, bool win) {
  Parsed r;
  const auto rl = rootLength(p, win);
  r.root = p.substr(0, rl);
  std::string cur;
  for (std::size_t i = rl; i <= p.size(); ++i) {
    if (i == p.size() || isSep(p[i], win)) {
      if (!cur.empty() && cur != ".") r.parts.push_back(cur);
      cur.clear();
    } else {
      cur += p[i];
    }
  }
  return r;
}

bool sameText(const std::string& a, const std::string& b, bool win) {
  if (!win) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = isSep(a[i], true) ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
    const char y = isSep(b[i], true) ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
    if (x != y) return false;
  }
  return true;
}

std::string build(const Parsed& p, bool win) {
  std::string s = p.root;
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    if (!s.empty() && !isSep(s.back(), win) && !(win && s.size() == 2 && s[1] == ':')) s += sepOf(win);
    s += p.parts[i];
  }
  return s.empty() ? "." : s;
}

}  // namespace

std::string join(const std::string& a, const std::string& b, bool win) {
  if (b.empty()) return a;
  if (a.empty() || rootLength(b, win) > 0) return b;
  if (isSep(a.back(), win)) return a + b;
  return a + sepOf(win) + b;
}

std::vector<std::string> split(const std::string& path, bool win) {
  const auto p = parse(path, win);
  std::vector<std::string> out;
  if (!p.root.empty()) out.push_back(p.root);
  for (const auto& x : p.parts) out.push_back(x);
  return out;
}

std::string dirname(const std::string& path, bool win) {
  auto p = parse(path, win);
  if (p.parts.empty()) return p.root.empty() ? "." : p.root;
  p.parts.pop_back();
  return build(p, win);
}

std::string basename(const std::string& path, bool win) {
  const auto p = parse(path, win);
  return p.parts.empty() ? p.root : p.parts.back();
}

bool equals(const std::string& a, const std::string& b, bool win) {
  const auto x = parse(a, win), y = parse(b, win);
  if (!sameText(x.root, y.root, win) || x.parts.size() != y.parts.size()) return false;
  for (std::size_t i = 0; i < x.parts.size(); ++i) {
    if (!sameText(x.parts[i], y.parts[i], win)) return false;
  }
  return true;
}

bool isWithin(const std::string& parent, const std::string& child, bool win) {
  const auto x = parse(parent, win), y = parse(child, win);
  if (!sameText(x.root, y.root, win) || y.parts.size() <= x.parts.size()) return false;
  for (std::size_t i = 0; i < x.parts.size(); ++i) {
    if (!sameText(x.parts[i], y.parts[i], win)) return false;
  }
  return true;
}

std::string relative(const std::string& path, const std::string& from, bool win) {
  if (equals(path, from, win)) return ".";
  const auto x = parse(from, win), y = parse(path, win);
  if (!sameText(x.root, y.root, win)) return path;
  std::size_t common = 0;
  while (common < x.parts.size() && common < y.parts.size() && sameText(x.parts[common], y.parts[common], win)) {
    ++common;
  }
  Parsed r;
  for (std::size_t i = common; i < x.parts.size(); ++i) r.parts.push_back("..");
  for (std::size_t i = common; i < y.parts.size(); ++i) r.parts.push_back(y.parts[i]);
  return build(r, win);
}

bool validName(const std::string& name, bool isWindows) {
  if (name.empty()) return false;
  const char* bad = isWindows ? "<>:\"/\\|?*" : "/";
  if (name.find('\0') != std::string::npos && !isWindows) return false;
  return name.find_first_of(bad) == std::string::npos;
}

std::string getOtherSidePath(const std::string& sourceRoot, const std::string& sourcePath, bool sourceIsWindows,
                             const std::string& targetRoot, bool targetIsWindows) {
  const auto rel = relative(sourcePath, sourceRoot, sourceIsWindows);
  std::string out = targetRoot;
  for (const auto& part : split(rel, sourceIsWindows)) {
    if (part == ".") continue;
    out = join(out, part, targetIsWindows);
  }
  return out;
}

std::vector<BreadCrumb> breadCrumbs(const std::string& path, bool isWindows) {
  if (isWindows && path == "/") return {{"This PC", "/", true}};
  std::vector<BreadCrumb> out;
  std::string target;
  for (const auto& part : split(path, isWindows)) {
    target = join(target, part, isWindows);
    out.push_back({part, target, false});
  }
  if (!out.empty()) out.back().current = true;
  return out;
}

}  // namespace path_util

namespace download_paths {

bool validName(const std::string& name, bool isWindows) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) return false;
  if (!isWindows) return true;
  if (name.find_first_of("<>:\"\\|?*") != std::string::npos) return false;
  return name.back() != '.' && name.back() != ' ';
}

Result<std::string> mapDirectory(const std::string& remoteRoot, const std::string& remoteDir,
                                 const std::string& localRoot, bool localIsWindows, bool remoteIsWindows) {
  const Err invalid("Invalid download directory: " + remoteDir);
  if (remoteDir.find('\0') != std::string::npos) return invalid;
  for (const auto& part : path_util::split(remoteDir, remoteIsWindows)) {
    if (part == "..") return invalid;
  }
  if (!path_util::equals(remoteRoot, remoteDir, remoteIsWindows) &&
      !path_util::isWithin(remoteRoot, remoteDir, remoteIsWindows)) {
    return invalid;
  }
  const auto rel = path_util::relative(remoteDir, remoteRoot, remoteIsWindows);
  if (rel == ".") return localRoot;
  std::string out = localRoot;
  for (const auto& part : path_util::split(rel, remoteIsWindows)) {
    if (!validName(part, localIsWindows)) return invalid;
    out = path_util::join(out, part, localIsWindows);
  }
  return out;
}

Status ensureNoLinks(const std::string& localRoot, const std::string& localPath) {
  if (!path_util::isWithin(localRoot, localPath, false)) {
    return Err("Invalid download directory: " + localPath);
  }
  std::string cur = localRoot;
  for (const auto& part : path_util::split(path_util::relative(localPath, localRoot, false), false)) {
    cur = path_util::join(cur, part, false);
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Err("Download directory contains a link: " + cur);
    }
  }
  return {};
}

}  // namespace download_paths

Result<std::vector<Entry>> droppedLocalEntries(const std::vector<std::string>& paths) {
  std::vector<Entry> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Err("cannot read the size of " + p);
    Entry e;
    e.entryType = 4;
    e.path = p;
    const auto slash = p.rfind('/');
    e.name = slash == std::string::npos ? p : p.substr(slash + 1);
    e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
    out.push_back(std::move(e));
  }
  return out;
}

namespace android_documents {

bool isPath(const std::string& path) { return path.rfind("/@norvalis/", 0) == 0; }

bool isRoot(const std::string& path) {
  // /@norvalis/tree/<one part>/<one part>
  static const std::string prefix = "/@norvalis/tree/";
  if (path.rfind(prefix, 0) != 0) return false;
  const auto rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size()) return false;
  return rest.find('/', slash + 1) == std::string::npos;
}

}  // namespace android_documents

}  // namespace app::models
