#include <gtest/gtest.h>

#include "common/image_url.h"

namespace {

TEST(ImageDataUrl, OnlyPlainInlineImagesPass) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  DATA:IMAGE/PNG;base64,iVBORw0KGgo=  ", "DATA:IMAGE/PNG;base64,iVBORw0KGgo="},
      {"data:image/jpeg;base64,/9j/4AAQ+w==", "data:image/jpeg;base64,/9j/4AAQ+w=="},
      {"data:image/jpg;base64,abc", "data:image/jpg;base64,abc"},
      {"data:image/gif;base64,R0lGOD", "data:image/gif;base64,R0lGOD"},
      {"data:image/webp;base64,UklGR", "data:image/webp;base64,UklGR"},
      {"data:image/png;base64,", ""},
      {"data:image/png;base64,iVBO\nRw0", ""},
      {"data:image/png;base64,iVBO-Rw0", ""},
      {"data:image/png;base64,iVBO Rw0", ""},
      {"data:image/svg+xml;base64,PHN2Zz4=", ""},
      {"https://example.com/a.png", ""},
      {"", ""},
      {"data:image/png;base64", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::image_data_url(c.in), c.out) << c.in;
}

}  // namespace
