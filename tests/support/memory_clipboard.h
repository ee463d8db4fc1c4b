// A desktop clipboard held in memory, for the fuzz targets that drive what a
// peer's clipboard messages write: installed as the clipboard's backend, it
// keeps the last entries written and checks each write (texts are UTF-8, an
// RGBA image has its four bytes a pixel, the owner marker is there). A
// target waits for the clipboard's writer thread with `settle`: a last text
// of its own is written after whatever the input queued, and once it is on
// the clipboard the writer has nothing left of the input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/access.h"
#include "clipboard/clipboard.h"
#include "clipboard/clipboard_data.h"

namespace norvalis_test {

class MemoryClipboard {
 public:
  static MemoryClipboard& instance() {
    static auto* c = new MemoryClipboard;
    return *c;
  }

  // Makes this the backend of every clipboard handle opened from now on.
  void install() {
    clipboard::ACCESS_FACTORY().set([]() -> vexo_common::Result<std::unique_ptr<clipboard::ClipboardAccess>> {
      return std::unique_ptr<clipboard::ClipboardAccess>(new Access);
    });
  }

  // Waits until everything queued for the clipboard's writer before this
  // call has been handled; aborts when the writer never gets to it.
  void settle(clipboard::ClipboardSide side) {
    const std::string mark = "settled " + std::to_string(++settles_);
    jqb::Clipboard entry;
    entry.set_format(jqb::ClipboardFormat::Text);
    entry.set_content(mark);
    std::vector<jqb::Clipboard> entries;
    entries.push_back(std::move(entry));
    clipboard::update_clipboard(std::move(entries), side);
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return last_text_ == mark; })) std::abort();
  }

  // The number of reads so far (an emptying of the file clipboard reads it).
  std::uint64_t reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  void wait_for_reads(std::uint64_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return reads_ >= n; })) std::abort();
  }

 private:
  struct Access final : clipboard::ClipboardAccess {
    vexo_common::Result<std::vector<std::optional<clipboard::ClipboardData>>> get(
        const std::vector<clipboard::LocalClipboardFormat>& formats) override {
      return instance().get(formats);
    }
    vexo_common::Status set(clipboard::SharedEntries entries, clipboard::Selection which) override {
      return instance().set(std::move(entries), which);
    }
    void release() override { instance().release(); }
  };

  static void check(const clipboard::ClipboardData& e) {
    if (const auto* t = std::get_if<clipboard::Text>(&e)) {
      if (!clipboard::is_valid_utf8(clipboard::Bytes(t->text.begin(), t->text.end()))) std::abort();
    }
    if (const auto* img = std::get_if<clipboard::Image>(&e)) {
      if (const auto* rgba = std::get_if<clipboard::ImageRgba>(&img->image)) {
        if (rgba->pixels.size() != static_cast<std::uint64_t>(rgba->width) * rgba->height * 4) std::abort();
      }
    }
  }

  vexo_common::Result<std::vector<std::optional<clipboard::ClipboardData>>> get(
      const std::vector<clipboard::LocalClipboardFormat>& formats) {
    std::lock_guard lk(mu_);
    std::vector<std::optional<clipboard::ClipboardData>> out(formats.size());
    if (held_) {
      for (std::size_t i = 0; i < formats.size(); ++i) {
        for (const auto& e : *held_) {
          const bool match =
              (formats[i].kind == clipboard::LocalClipboardFormat::Kind::Text && std::holds_alternative<clipboard::Text>(e)) ||
              (formats[i].kind == clipboard::LocalClipboardFormat::Kind::FileUrl &&
               std::holds_alternative<clipboard::FileUrl>(e)) ||
              (formats[i].kind == clipboard::LocalClipboardFormat::Kind::Special &&
               std::holds_alternative<clipboard::Special>(e) &&
               std::get<clipboard::Special>(e).name == formats[i].special_name);
          if (match) out[i] = e;
        }
      }
    }
    ++reads_;
    cv_.notify_all();
    return out;
  }

  vexo_common::Status set(clipboard::SharedEntries entries, clipboard::Selection which) {
    if (!entries || !clipboard::is_marked(*entries)) std::abort();
    for (const auto& e : *entries) check(e);
    std::lock_guard lk(mu_);
    if (which != clipboard::Selection::Clipboard) return {};
    held_ = std::move(entries);
    last_text_.clear();
    for (const auto& e : *held_)
      if (const auto* t = std::get_if<clipboard::Text>(&e)) last_text_ = t->text;
    cv_.notify_all();
    return {};
  }

  void release() {
    std::lock_guard lk(mu_);
    held_.reset();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  clipboard::SharedEntries held_;
  std::string last_text_;
  std::uint64_t reads_ = 0;
  std::uint64_t settles_ = 0;
};

}  // namespace norvalis_test
