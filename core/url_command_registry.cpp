/*
 * Finds the first prefixed URL anywhere in a text and runs the handler registered under its
 * command name. Split cuts what follows the prefix at the first "?" into command and query.
 * Dispatch drops one trailing "/", looks the command up in the map that Register fills, and logs
 * both unknown commands and exceptions thrown by handlers.
 */
#include "core/url_command_registry.h"

#include "foundation/log.h"

#include <exception>

UrlCommandRegistry::UrlCommandRegistry(std::string prefix) : prefix_(std::move(prefix)) {}

void UrlCommandRegistry::Register(const std::string& name, Handler handler) {
  handlers_.insert_or_assign(name, std::move(handler));
}

std::pair<std::string, std::string> UrlCommandRegistry::Split(std::string_view text) const {
  auto at = text.find(prefix_);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + prefix_.size());
  auto question = rest.find('?');
  if (question == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, question)), std::string(rest.substr(question + 1))};
}

bool UrlCommandRegistry::Dispatch(std::string_view text) const {
  auto [command, query] = Split(text);
  if (command.empty()) return false;
  if (command.back() == '/') command.pop_back();
  auto it = handlers_.find(command);
  if (it == handlers_.end()) {
    Trel::log::info("urlcmd", "no handler for the URL command \"{}\"", command);
    return true;
  }
  // The text comes from any web page; whatever a handler makes of it must not
  // end the thread that forwards command lines.
  try {
    it->second(query);
  } catch (const std::exception& e) {
    Trel::log::warning("urlcmd", "URL command \"{}\" failed: {}", command, e.what());
  }
  return true;
}
