#pragma once
// POST "/oss": temporary cloud-storage credentials for the cloud-save
// transfer program.

#include <memory>

#include "foundation/http_message.h"
#include "foundation/message_bus.h"
#include "localapi/progress_reports.h"

namespace localapi {

// Answers the platform's credentials reply unchanged, but only to a caller
// that names the signed-in user with that user's session token: the reply
// holds storage secrets, and any local process may reach this port.
Trel::http_handler storage_credentials_route();

// POST "/remotestorageprogress": the report of a transfer run this client
// core started. It must carry its run's ticket (member "nonce", issued by
// ClientRequest::StorageRunTickets and good once); anything else gets 403
// and goes nowhere. An accepted report, without its ticket, becomes the
// app's last report and goes to the bus (kRemoteStorageProgress).
Trel::http_handler storage_progress_route(Trel::bus::ravo_bus& bus, std::shared_ptr<progress_reports> last);

}  // namespace localapi
