#pragma once
// POST "/oss": temporary cloud-storage credentials for the cloud-save
// transfer program.

#include "foundation/http_message.h"

namespace localapi {

// Answers the platform's credentials reply unchanged, but only to a caller
// that names the signed-in user with that user's session token: the reply
// holds storage secrets, and any local process may reach this port.
Trel::http_handler storage_credentials_route();

}  // namespace localapi
