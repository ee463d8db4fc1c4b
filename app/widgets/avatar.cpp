#include "widgets/avatar.h"

#include <algorithm>
#include <cmath>

#include "models/common/debug_print.h"

namespace app::desktop {

namespace {

std::string avatarTrimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Size by size, the image scaled to cover the square (centred) and clipped
// to the rounded rectangle.
class AvatarPicture : public Gtk::DrawingArea {
 public:
  AvatarPicture(int size, double radius) : size_(size), radius_(radius) { set_size_request(size, size); }
  void setImage(Glib::RefPtr<Gdk::Pixbuf> image) {
    image_ = std::move(image);
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (!image_) return true;
    const double s = size_, r = std::clamp(radius_, 0.0, s / 2);
    cr->begin_new_sub_path();
    cr->arc(s - r, r, r, -G_PI / 2, 0);
    cr->arc(s - r, s - r, r, 0, G_PI / 2);
    cr->arc(r, s - r, r, G_PI / 2, G_PI);
    cr->arc(r, r, r, G_PI, 3 * G_PI / 2);
    cr->close_path();
    cr->clip();
    const double w = image_->get_width(), h = image_->get_height();
    const double scale = std::max(s / w, s / h);
    cr->translate((s - w * scale) / 2, (s - h * scale) / 2);
    cr->scale(scale, scale);
    Gdk::Cairo::set_source_pixbuf(cr, image_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_GOOD);
    cr->paint();
    return true;
  }

 private:
  int size_;
  double radius_;
  Glib::RefPtr<Gdk::Pixbuf> image_;
};

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> decodeImage(const std::string& bytes, const std::string& mimeType,
                                      const ImageSizeRule& sizeFor, const std::string& what) {
  if (bytes.empty()) return {};
  try {
    auto loader = mimeType.empty() ? Gdk::PixbufLoader::create() : Gdk::PixbufLoader::create(mimeType, true);
    // A size of 0 stops the loader.
    loader->signal_size_prepared().connect([&loader, &sizeFor](int w, int h) {
      const auto size = w > 0 && h > 0 ? sizeFor(w, h) : std::nullopt;
      if (size) {
        loader->set_size(size->first, size->second);
      } else {
        loader->set_size(0, 0);
      }
    });
    loader->write(reinterpret_cast<const guint8*>(bytes.data()), bytes.size());
    loader->close();
    return loader->get_pixbuf();
  } catch (const Glib::Error& e) {
    debugPrint(what + ": " + std::string(e.what()));
  }
  return {};
}

Glib::RefPtr<Gdk::Pixbuf> decodeAvatar(const std::string& bytes) {
  // A huge image is refused, any other is kept small.
  return decodeImage(
      bytes, "",
      [](int w, int h) -> std::optional<std::pair<int, int>> {
        if (w > kMaxAvatarSide || h > kMaxAvatarSide) return std::nullopt;
        const double scale = std::min(1.0, double(kAvatarKeptSide) / std::max(w, h));
        return std::pair(std::max(1, int(std::lround(w * scale))), std::max(1, int(std::lround(h * scale))));
      },
      "avatar");
}

// ---- AvatarImages -----------------------------------------------------------------

AvatarImages::AvatarImages(std::unique_ptr<http::ImageFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

AvatarImages::~AvatarImages() { *alive_ = false; }

void AvatarImages::get(const std::string& url, Ready ready) {
  if (auto it = entries_.find(url); it != entries_.end()) {
    if (it->second.done) {
      if (ready) ready(it->second.image);
    } else if (ready) {
      it->second.waiting.push_back(std::move(ready));
    }
    return;
  }
  evict();
  auto& e = entries_[url];
  order_.push_back(url);
  if (ready) e.waiting.push_back(std::move(ready));
  ++fetches_;
  std::weak_ptr<bool> alive = alive_;
  fetcher_->fetch(url).then([this, alive, url](const Result<std::string>& body) {
    if (alive.expired()) return;
    auto it = entries_.find(url);
    if (it == entries_.end()) return;
    if (!body) debugPrint("avatar " + url + ": " + body.error());
    it->second.image = body ? decodeAvatar(*body) : Glib::RefPtr<Gdk::Pixbuf>();
    it->second.done = true;
    auto waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    const auto image = it->second.image;
    for (auto& w : waiting) {
      if (alive.expired()) return;
      w(image);
    }
  });
}

void AvatarImages::evict() {
  if (entries_.size() < kMaxEntries) return;
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    auto e = entries_.find(*it);
    if (e != entries_.end() && e->second.done) {
      entries_.erase(e);
      order_.erase(it);
      return;
    }
  }
}

// ---- the widget -----------------------------------------------------------------------

namespace {

// Holds the picture, or the fallback once the image is known to fail.
class AvatarHolder : public Gtk::Box {
 public:
  AvatarHolder(std::function<Gtk::Widget*()> fallback) : fallback_(std::move(fallback)) {
    set_halign(Gtk::ALIGN_START);
    set_valign(Gtk::ALIGN_CENTER);
  }
  ~AvatarHolder() override { *alive_ = false; }
  void show(Gtk::Widget& w) {
    pack_start(w, Gtk::PACK_SHRINK);
    show_all();
  }
  void showFallback() {
    dropChildren(*this);  // the picture that failed: no handler of it runs here
    if (Gtk::Widget* f = fallback_ ? fallback_() : nullptr) {
      show(*Gtk::manage(f));
      return;
    }
    // Nothing: no size at all.
    set_no_show_all(true);
    set_visible(false);
  }
  std::weak_ptr<bool> alive() const { return alive_; }

 private:
  std::function<Gtk::Widget*()> fallback_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Gtk::Widget* buildAvatarWidget(const std::string& avatar, int size, AvatarOptions o, const std::string& name) {
  const std::string text = avatarTrimmed(avatar);
  auto* holder = Gtk::make_managed<AvatarHolder>(std::move(o.fallback));
  auto picture = [&] {
    auto* p = Gtk::make_managed<AvatarPicture>(size, o.borderRadius.value_or(size / 2.0));
    p->set_name(name);
    return p;
  };
  if (text.rfind("data:image/", 0) == 0) {
    const auto comma = text.find(',');
    Glib::RefPtr<Gdk::Pixbuf> image;
    if (comma != std::string::npos) {
      gsize len = 0;
      guchar* bytes = g_base64_decode(text.c_str() + comma + 1, &len);
      image = decodeAvatar(std::string(reinterpret_cast<const char*>(bytes), len));
      g_free(bytes);
    }
    if (!image) {
      holder->showFallback();
      return holder;
    }
    auto* p = picture();
    p->setImage(image);
    holder->show(*p);
    return holder;
  }
  // Plain "http://" and anything else are never loaded.
  if (!o.allowNetwork || !o.images || text.rfind("https://", 0) != 0) {
    holder->showFallback();
    return holder;
  }
  // An empty square while it loads, where the image will be.
  auto* p = picture();
  holder->show(*p);
  std::weak_ptr<bool> alive = holder->alive();
  o.images->get(text, [alive, holder, p](Glib::RefPtr<Gdk::Pixbuf> image) {
    if (alive.expired()) return;
    if (image) {
      p->setImage(image);
    } else {
      holder->showFallback();
    }
  });
  return holder;
}

}  // namespace app::desktop
