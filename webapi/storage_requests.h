#pragma once
// Temporary cloud-storage credentials for the cloud-save transfer program.

#include "webapi/object_store.h"

#include <string>

namespace ClientRequest {

// User-signed "AliyunOss/GameSts" with "key=<key>" (no query when the key is
// empty). On success the platform's whole reply text goes into *reply; on
// any failure *reply keeps what it held. The record is left as given: the
// transfer program reads the credentials from the reply text itself.
bool RequsetOSS(Trel::AliOSSConfig* config, std::string key, std::string* reply);

}  // namespace ClientRequest
