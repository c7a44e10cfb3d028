#pragma once
// The downloadable contents of each started app, as the platform lists them.
// "/appstart" refreshes one app's list; "/dlcslist" and "/isdlcinstalled"
// read it through the bus handlers registered here.

#include "gameservices/ravo_components.h"

#include <map>
#include <mutex>
#include <optional>

class RavoDLCs : public IRavoDLCs {
 public:
  explicit RavoDLCs(Trel::bus::ravo_bus& bus);

  void OnLogin() override {}
  void OnLogout() override;
  // Fetches the app's list without holding the table's lock, then stores it.
  void OnAppStart(std::uint64_t appId) override;
  void OnAppQuit(std::uint64_t) override {}

  void GetDlcList(std::uint64_t ravoId, const std::string& token, std::uint64_t appId, std::string* out) override;
  void GetOwnedDlcList(std::uint64_t ravoId, const std::string& token, std::uint64_t appId, std::string* out) override;
  bool HasDlc(std::uint64_t ravoId, const std::string& token, std::uint64_t appId, std::uint64_t dlcId) override;

 private:
  using DlcMap = std::map<std::uint64_t, RavoDlcInfo>;
  // The platform's list for the app; nothing when it gave none.
  static std::optional<DlcMap> RequestDlcsList(std::uint64_t appId);
  void WriteList(std::uint64_t appId, bool ownedOnly, std::string* out);

  std::mutex mutex_;
  std::map<std::uint64_t, DlcMap> dlcs_;  // guarded by mutex_
};
