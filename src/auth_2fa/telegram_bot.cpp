#include "auth_2fa/telegram_bot.h"

#include <sodium.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/blocking_request.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/thread.h"

namespace auth_2fa {

using vexo_common::Err;
using vexo_common::Result;
namespace ps = vexo_common::password_security;
namespace cfg = vexo_common::config;

namespace {

constexpr const char* TELEGRAM_BOT_LOG_TARGET = "libnorvalis::auth_2fa";

// Request addresses hold the bot token: no error text leaves with it.
std::string without_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "<token>");
  return text;
}

// The API names a chat by its number, or a public channel by "@" and its
// user name (5 to 32 letters, digits and underscores). Anything else is
// stored beside the sealed token and sent back on every login, so it is not
// taken.
bool is_channel_name(std::string_view id) {
  if (id.size() < 6 || id.size() > 33 || id.front() != '@') return false;
  for (char c : id.substr(1))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

const char* const BOT_ACTIVATION_TEXT =
    "To activate the bot, simply send a message beginning with a forward slash (\"/\") like \"/hello\" to its chat.";

std::string telegram_api_base() {
  std::string base = cfg::Config::get_option(TELEGRAM_API_OPTION);
  if (base.empty()) base = TELEGRAM_API_DEFAULT;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<TelegramBot> parse_bot(std::string_view text) {
  bool repeated = false;
  std::set<std::string> seen;
  auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string())
      repeated |= !seen.insert(parsed.get<std::string>()).second;
    return true;
  };
  auto j = nlohmann::json::parse(text.begin(), text.end(), note_keys, false);
  nlohmann::json token, chat;
  if (j.is_array() && j.size() == 2) {
    token = j[0];
    chat = j[1];
  } else if (j.is_object() && !repeated && j.contains("token") && j.contains("chat_id")) {
    token = j["token"];
    chat = j["chat_id"];
  } else {
    return Err("the stored bot is not readable");
  }
  if (!token.is_array() || !chat.is_string()) return Err("the stored bot is not readable");
  TelegramBot bot;
  for (const auto& b : token) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return Err("the stored bot is not readable");
    bot.token_stored.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  bot.chat_id = chat.get<std::string>();
  auto opened = ps::decrypt_vec_or_original(bot.token_stored, "00");
  if (!opened.unsealed) return Err("decrypt_vec_or_original telegram bot token failed");
  bot.token.assign(opened.bytes.begin(), opened.bytes.end());
  sodium_memzero(opened.bytes.data(), opened.bytes.size());
  if (!ps::is_valid_utf8(bot.token)) return Err("the telegram bot token is not UTF-8");
  return bot;
}

Result<std::optional<TelegramBot>> TelegramBot::get() {
  const std::string value = cfg::Config::get_option("bot");
  if (value.empty()) return std::optional<TelegramBot>{};
  auto bot = parse_bot(value);
  if (!bot) return bot.err();
  return std::optional<TelegramBot>(std::move(*bot));
}

BotDiscovery discover_bot(const std::string& token) {
  auto reply = common::http_request_sync(telegram_api_base() + "/bot" + token + "/getUpdates", "get", "", "{}");
  if (!reply) {
    BotDiscovery out;
    out.message = without_token(reply.error(), token);
    return out;
  }
  return read_bot_updates(*reply, token);
}

BotDiscovery read_bot_updates(std::string_view reply, const std::string& token) {
  BotDiscovery out;
  auto wrapper = nlohmann::json::parse(reply, nullptr, false);
  const std::string body =
      wrapper.is_object() && wrapper.contains("body") && wrapper["body"].is_string() ? wrapper["body"].get<std::string>()
                                                                                      : std::string();
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    out.message = "The reply of the Telegram API is not JSON";
    return out;
  }
  if (j.is_object() && j.contains("error_code") && j["error_code"].is_number_integer()) {
    const std::string description = j.contains("description") && j["description"].is_string()
                                        ? j["description"].get<std::string>()
                                        : std::string("Unknown error occurred");
    out.message = "Telegram API error: " + description +
                  " (error_code: " + std::to_string(j["error_code"].get<std::int64_t>()) + ")";
    return out;
  }
  std::optional<std::string> chat_id;
  if (j.is_object() && j.contains("result") && j["result"].is_array() && !j["result"].empty()) {
    const auto& first = j["result"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("chat") && first["message"]["chat"].is_object() &&
        first["message"]["chat"].contains("id")) {
      const auto& id = first["message"]["chat"]["id"];
      if (id.is_number_integer()) chat_id = std::to_string(id.get<std::int64_t>());
      if (id.is_string()) {
        chat_id = id.get<std::string>();
        if (!is_channel_name(*chat_id)) {
          out.message = "The Telegram API named a chat that is neither a chat number nor a channel name";
          return out;
        }
      }
    }
  }
  if (!chat_id) {
    out.message = BOT_ACTIVATION_TEXT;
    return out;
  }
  auto sealed = ps::encrypt_vec_or_original(Bytes(token.begin(), token.end()), "00", 1024);
  if (!sealed) {
    out.message = sealed.error();
    return out;
  }
  nlohmann::ordered_json v;
  v["token"] = *sealed;
  v["chat_id"] = *chat_id;
  out.value = v.dump();
  return out;
}

vexo_common::Status send_2fa_code_to_telegram(const std::string& text, const TelegramBot& bot) {
  nlohmann::ordered_json body;
  body["chat_id"] = bot.chat_id;
  body["text"] = text;
  auto r = common::post_request_sync(telegram_api_base() + "/bot" + bot.token + "/sendMessage", body.dump(), "");
  if (!r) return Err(without_token(r.error(), bot.token));
  return vexo_common::Ok();
}

void send_2fa_code(const TotpChecker& checker, const std::string& peer_ip, std::int64_t unix_seconds) {
  auto bot = TelegramBot::get();
  if (!bot) {
    NV_ERROR(TELEGRAM_BOT_LOG_TARGET, "Failed to get telegram bot: {}", bot.error());
    return;
  }
  if (!*bot || unix_seconds < 0) return;
  const std::string code = checker.code_at(static_cast<std::uint64_t>(unix_seconds));
  std::string text = "2FA code: " + code + "\n\nA new connection has been established to your device with ID " +
                     cfg::Config::get_id() + ". The source IP address is " + peer_ip + ".";
  // The login goes on at once; the delivery's result reaches only the log.
  vexo_common::run_in_background("telegram-2fa", [text = std::move(text), bot = std::move(**bot)]() mutable {
    if (auto st = send_2fa_code_to_telegram(text, bot); !st)
      NV_ERROR(TELEGRAM_BOT_LOG_TARGET, "Failed to send 2fa code to telegram bot: {}", st.error());
    sodium_memzero(text.data(), text.size());
  });
}

}  // namespace auth_2fa
