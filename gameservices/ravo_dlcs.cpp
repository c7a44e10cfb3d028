/*
 * Caches each app's downloadable content list, fetched from the platform when the app starts, and
 * answers the games' bus queries from that cache. The constructor registers three handlers that
 * call the list and lookup methods. `OnAppStart` refreshes an app's entry and marks every listed
 * item as owned and installed, and `OnLogout` empties the cache. Lists are written as JSON text,
 * and an app not fetched yet leaves the caller's text untouched.
 */
#include "gameservices/ravo_dlcs.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <fmt/format.h>

#include <optional>

namespace bus = Trel::bus;

RavoDLCs::RavoDLCs(Trel::bus::ravo_bus& b) {
  using ull = unsigned long long;
  // The handlers capture `this` and pass the ravoId and token along, which the methods ignore.
  bus::register_handler<kGetDlcList>(b, [this](ull ravoId, std::string token, ull appId) {
    std::string out;
    GetDlcList(ravoId, token, appId, &out);
    return out;
  });
  bus::register_handler<kGetOwnedDlcList>(b, [this](ull ravoId, std::string token, ull appId) {
    std::string out;
    GetOwnedDlcList(ravoId, token, appId, &out);
    return out;
  });
  bus::register_handler<kIsDlcInstalled>(b, [this](ull ravoId, std::string token, ull appId, ull dlcId) {
    // `isInstalled` is written as 1 or 0 and reflects only whether the id is in the app's cached
    // list.
    return fmt::format(R"({{"dlcId":{},"isInstalled":{}}})", dlcId, HasDlc(ravoId, token, appId, dlcId) ? 1 : 0);
  });
}

void RavoDLCs::OnLogout() {
  std::lock_guard lock(mutex_);
  dlcs_.clear();
}

std::optional<RavoDLCs::DlcMap> RavoDLCs::RequestDlcsList(std::uint64_t appId) {
  std::optional<DlcMap> list;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&](ClientRequest::Response& reply) {
    // A non-array reply still counts as a success, but `list` stays empty, so `OnAppStart` keeps
    // the earlier list.
    if (!reply.data.IsArray()) return ClientRequest::ResponseResult::Success;
    DlcMap fresh;
    for (const auto& item : reply.data.GetArray()) {
      RavoDlcInfo info;
      info.id = Trel::json::get_uint64(item, "id");
      info.name = Trel::json::get_string(item, "name");
      fresh.try_emplace(info.id, std::move(info));  // the first of a repeated id counts
    }
    list = std::move(fresh);
    return ClientRequest::ResponseResult::Success;
  };
  // The request body is the app id as decimal text.
  ClientRequest::PostUserSigned(ClientRequest::ApiBaseUrl() + "Game/Dlcs", std::to_string(appId), callbacks);
  return list;
}

void RavoDLCs::OnAppStart(std::uint64_t appId) {
  // Fetched outside the lock; only the cache update below holds `mutex_`.
  auto fresh = RequestDlcsList(appId);
  std::lock_guard lock(mutex_);
  // Only a parsed reply replaces the entry. After a failed fetch the earlier list stays and is
  // flagged again below.
  if (fresh) dlcs_[appId] = std::move(*fresh);
  auto it = dlcs_.find(appId);
  if (it == dlcs_.end()) return;
  // What the platform lists for the app counts as the user's and as present:
  // the list is the only record of downloadable content the client keeps.
  for (auto& [id, info] : it->second) info.isOwn = info.isInstalled = true;
}

void RavoDLCs::WriteList(std::uint64_t appId, bool ownedOnly, std::string* out) {
  std::lock_guard lock(mutex_);
  auto it = dlcs_.find(appId);
  // A missing app or a null `out` writes nothing, not even `"[]"`.
  if (it == dlcs_.end() || out == nullptr) return;
  std::string text = "[";
  bool first = true;
  for (const auto& [id, info] : it->second) {
    // Every stored list passes through `OnAppStart`'s flagging right after it is stored, so the
    // owned list equals the full one.
    if (ownedOnly && !info.isOwn) continue;
    if (!first) text += ',';
    first = false;
    // The name is URL-encoded before it is placed inside the quotes. `activateUnixTime` stays 0
    // because `RequestDlcsList` does not read it.
    fmt::format_to(std::back_inserter(text), R"({{"id":{},"name":"{}","activateUnixTime":{},"isOwn":{},"isInstalled":{}}})",
                   info.id, Trel::url_encode(info.name), info.activateUnixTime, info.isOwn, info.isInstalled);
  }
  text += ']';
  *out = std::move(text);
}

void RavoDLCs::GetDlcList(std::uint64_t, const std::string&, std::uint64_t appId, std::string* out) {
  WriteList(appId, false, out);
}

void RavoDLCs::GetOwnedDlcList(std::uint64_t, const std::string&, std::uint64_t appId, std::string* out) {
  WriteList(appId, true, out);
}

bool RavoDLCs::HasDlc(std::uint64_t, const std::string&, std::uint64_t appId, std::uint64_t dlcId) {
  std::lock_guard lock(mutex_);
  auto it = dlcs_.find(appId);
  // Checks presence in the list only, not `isOwn` or `isInstalled`.
  return it != dlcs_.end() && it->second.contains(dlcId);
}
