#pragma once
// Whole files over HTTP with progress: a multipart upload to the document
// service and a download of one address into a file.
//
// Both stop on a stalled server (no byte for a minute, times the time
// scale). A download streams into "<path>.part" and replaces the path only
// when a 2xx answer arrived whole: an error page or a cut transfer never
// becomes the file.

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Fraction done, 0 to 1.
using TransferProgress = std::function<void(float)>;
using FormFields = std::vector<std::pair<std::string, std::string>>;

// POSTs the file to DocumentServiceUrl + "/upload.aspx" as the form parts
// "file", "filename", the caller's fields in order, "submit"="Submit".
// Returns the reply body; "" when nothing came back.
std::string CurlUploadFile(const std::string& path, const FormFields& fields, const TransferProgress& progress);

// True when the whole body of a 2xx answer is in the file.
bool CurlDownloadFile(const std::string& url, const std::string& path, const TransferProgress& progress);

// DocumentServiceUrl without a trailing "/".
std::string DocumentServiceUrl();
