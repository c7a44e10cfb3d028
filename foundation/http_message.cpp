/*
 * Maps a status number to its reason text, for the numbers the server's replies use.
 */
#include "foundation/http_message.h"

namespace Trel {

const char* http_status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Any other number, such as 418, gets an empty text.
    default: return "";
  }
}

}  // namespace Trel
