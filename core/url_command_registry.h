#pragma once
// The `pelmo://` commands that browser links, shortcuts and the platform's
// web pages hand to the client core, by name.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

class UrlCommandRegistry {
 public:
  using Handler = std::function<void(const std::string& query)>;

  explicit UrlCommandRegistry(std::string prefix = "pelmo://");

  // Inserts the handler under `name` (compared exactly), replacing an existing one.
  void Register(const std::string& name, Handler handler);

  // (command, query) of the first URL in `text`: the command runs up to the
  // first "?", the query is the rest; both empty when the prefix is absent.
  std::pair<std::string, std::string> Split(std::string_view text) const;

  // Runs the handler of the URL in `text` with its query. True when the text
  // held a non-empty command, whether or not a handler knows it; one trailing
  // "/" of the command is ignored ("runapp/" is "runapp").
  bool Dispatch(std::string_view text) const;

  bool empty() const { return handlers_.empty(); }
  const std::string& prefix() const { return prefix_; }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::string prefix_;
};
