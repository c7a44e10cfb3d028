// Platform app objects and manifest files of any bytes: reading never
// crashes, the app JSON written from any record is JSON, and a manifest
// written from what was read reads back the same.
#include "foundation/json.h"
#include "library/app_information.h"
#include "library/app_json.h"
#include "library/app_manifest.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Trel::json_document doc(text);
  auto app = ParseAppInformation(doc.root());
  require(app != nullptr);
  const std::string json = AppInformationToJson(app);
  if (!json.empty()) require(Trel::json_document(json).parsed());
  app->ProgramPath(app->configExePath);
  app->GetSaveDataPath();

  AppManifest manifest(1000123, false, "");
  manifest.info = AppManifest::ParseJson(text, manifest.info);
  const app_manifest_info again = AppManifest::ParseJson(manifest.ToJson());
  require(again.appid == static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(manifest.info.appid))));
  require(again.name == manifest.info.name && again.language == manifest.info.language);
  require(again.cloudStorage == manifest.info.cloudStorage);
  require(again.isGameOverlayerEnable == manifest.info.isGameOverlayerEnable);
  return 0;
}
