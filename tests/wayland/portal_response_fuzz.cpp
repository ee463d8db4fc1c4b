// Fuzz target over what a portal sends back: each input is the serialised
// body of a Response signal in D-Bus wire form, read as "(ua{sv})" the way
// GDBus hands it over (a body of another shape is refused before decoding).
// The decoded results are shown as log lines show them, and a "streams"
// entry goes through the stream decoder; nothing may crash or read out of
// bounds, and the restore token never shows in the text.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "scrap/wayland/portal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace portal = scrap::wayland::portal;
  // The body borrows the input, which outlives it. GLib 2.74 keeps a
  // reference to a serialised value's data for every zero-size child it hands
  // out (an empty results dictionary), so data it owned would never be freed.
  // GDBus hands over bodies in tree form, which do not meet that; here the
  // input is only lent, so that leak of GLib's is not reported as ours.
  GVariant* body = g_variant_new_from_data(G_VARIANT_TYPE("(ua{sv})"), data, size, FALSE, nullptr, nullptr);
  g_variant_ref_sink(body);
  if (g_variant_is_normal_form(body)) {
    auto r = portal::read_response_args(body);
    if (r.ok()) {
      const std::string shown = r->debug_string();
      auto token = r->results.find("restore_token");
      if (token != r->results.end() && g_variant_is_of_type(token->second, G_VARIANT_TYPE_STRING)) {
        const std::string value = g_variant_get_string(token->second, nullptr);
        if (value.size() >= 8 && shown.find(value) != std::string::npos && shown.find("<hidden>") == std::string::npos) {
          std::abort();
        }
      }
      if (auto s = r->results.find("streams"); s != r->results.end()) (void)portal::parse_streams(s->second);
    }
  }
  g_variant_unref(body);
  return 0;
}
