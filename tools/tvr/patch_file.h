#pragma once
// Applying and making differences between files.
//
// The result is written to a temporary file beside the output
// (".<name>.tvr-XXXXXX"), checked against the difference's digest, flushed,
// given the replaced file's permissions and renamed over the output; the
// folder is flushed after the rename. On any failure the temporary is
// removed and the output is left as it was. The source is only ever opened
// for reading, so source and output may be the same file. Temporaries left
// by a killed run for the same output are removed by the next run.

#include "tools/tvr/patch.h"

#include <string>

namespace tvr {

struct apply_request {
  std::string old_path;
  std::string diff_path;
  std::string out_path;
  bool force = false;  // replace an existing output
};

// Applies the difference. A source that already is the difference's result
// (a run that was interrupted after its rename and is run again) counts as
// applied: ok, and nothing is written when the output is that same file.
outcome apply_file(const apply_request& request, std::string& error);

// Makes the difference from `old_path` to `new_path` into `diff_path`
// (replaced when it exists).
outcome make_file(const std::string& old_path, const std::string& new_path, const std::string& diff_path,
                  const make_options& options, std::string& error);

}  // namespace tvr
