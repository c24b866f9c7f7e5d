#include "bus/controller/controller.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace bus::controller {

namespace {

Error ParseUint(std::string_view piece, uint64_t* out) {
  const char* end = piece.data() + piece.size();
  auto [p, ec] = std::from_chars(piece.data(), end, *out);
  if (ec == std::errc::result_out_of_range) {
    return base::errors::Errorf("strconv.ParseUint: parsing \"{}\": value out of range", piece);
  }
  if (ec != std::errc() || p != end) {
    return base::errors::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", piece);
  }
  return nullptr;
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  std::string_view numeric = text.substr(0, text.find_first_of("-+"));
  std::string_view pieces[3];
  size_t n = 0, start = 0;
  for (;;) {
    size_t dot = numeric.find('.', start);
    if (n == 3) return base::errors::Fail(base::errors::New("version must be major.minor.patch"));
    pieces[n++] = numeric.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return base::errors::Fail(base::errors::New("version must be major.minor.patch"));
  Version v;
  uint64_t* fields[3] = {&v.major_, &v.minor_, &v.patch_};
  for (size_t i = 0; i < 3; ++i) {
    if (pieces[i].empty()) return base::errors::Fail(base::errors::New("version part is empty"));
    if (Error err = ParseUint(pieces[i], fields[i])) return base::errors::Fail(err);
  }
  v.value_ = std::string(text);
  return v;
}

Version MustParseVersion(std::string_view text) {
  auto v = ParseVersion(text);
  if (!v) {
    std::fprintf(stderr, "invalid built-in version %.*s: %s\n", int(text.size()), text.data(),
                 v.error().Message().c_str());
    std::abort();
  }
  return *v;
}

int Version::Compare(const Version& o) const {
  if (major_ != o.major_) return major_ < o.major_ ? -1 : 1;
  if (minor_ != o.minor_) return minor_ < o.minor_ ? -1 : 1;
  if (patch_ != o.patch_) return patch_ < o.patch_ ? -1 : 1;
  int c = value_.compare(o.value_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Info NewInfo(std::string id, const Version& version, std::string description) {
  Info info;
  info.id = std::move(id);
  info.version = version.String();
  info.description = std::move(description);
  return info;
}

base::log::Logger ConstructOpts::GetLogger() const {
  if (Logger) return *Logger;
  return directive::NewLogger(base::log::Level::kDebug);
}

}  // namespace bus::controller
