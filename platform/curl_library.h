#pragma once
// libcurl, loaded when the first transfer needs it instead of when the
// program starts.
//
// libcurl.so.4 brings about two dozen shared libraries of its own (Kerberos,
// LDAP, GnuTLS, libssh2, RTMP, ...), and loading and binding them was the
// largest share of the client core's start before its local API answers,
// although the first transfer comes later. So no program links libcurl:
// platform/curl_library.cpp defines the curl_* functions the project calls
// (those of <curl/curl.h>, with libcurl's own signatures) and forwards each to
// libcurl.so.4, opened with dlopen on the first call that needs it, once for
// the process and safe from any thread. Code keeps calling libcurl as
// documented; a curl_* function not defined there yet fails at link time and
// takes one line in its table.
//
// curl_global_init only notes its flags: libcurl's own set-up runs with the
// load, before any other call reaches the library. When libcurl cannot be
// loaded (or lacks a function), the failure is reported once (see
// on_load_failure) and every call fails as libcurl fails: curl_easy_init,
// curl_slist_append, curl_mime_init and curl_mime_addpart give NULL, the
// others CURLE_FAILED_INIT, and curl_easy_strerror tells why.

#include <string>
#include <thread>

namespace platform::curl_library {

// Loads libcurl now unless it is loaded; false when it cannot be.
bool load();

// Loads libcurl on a thread of its own, so that the first transfer finds it
// loaded; the thread ends with the load and is joined when the returned
// object is destroyed (before the process exits: libcurl's set-up must not
// meet the exit's clean-up).
std::jthread load_ahead();

// Why libcurl could not be loaded; empty while it is loaded or not yet tried.
std::string load_error();

// Whom to tell, once, with the reason, when the load fails; without one the
// reason goes to the standard error. The report runs on the thread whose
// call needed the library.
using failure_report = void (*)(const std::string& reason);
void on_load_failure(failure_report report);

}  // namespace platform::curl_library
