#pragma once
// Paths taken from an App (fetch entries, template paths, values sources, inline files) resolved
// inside one step directory. A path is joined to the directory and made absolute; the result must
// be the directory itself or lie below it, both as written and after following the symbolic links
// of the part of the path that exists, so no "..", no link and no absolute path can lead out (an
// absolute path is joined like a relative one).

#include <string>

namespace pkg::fetch {

// The absolute path of `path` inside `dir`. Throws base::Error "Invalid path: <path>" when it leads
// out of `dir`, "Abs path: ..." when it cannot be made absolute.
std::string scoped_path(const std::string& dir, const std::string& path);

}  // namespace pkg::fetch
