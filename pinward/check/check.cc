#include "pinward/check/check.h"

#include <fmt/format.h>

#include "proto/runtime/format.h"

namespace pinward::check {

const RE2& SlugPattern() {
  static const RE2 re("[a-z0-9]+(-[a-z0-9]+)*");
  return re;
}

const RE2& VersionPattern() {
  static const RE2 re("[0-9A-Za-z][0-9A-Za-z.+-]{0,63}");
  return re;
}

const RE2& Hex8Pattern() {
  static const RE2 re("[0-9a-f]{8}");
  return re;
}

const RE2& SlugVersionPattern() {
  static const RE2 re("[a-z0-9]+(-[a-z0-9]+)*-[0-9A-Za-z][0-9A-Za-z.+-]{0,63}");
  return re;
}

base::errors::Error Slug(std::string_view text) {
  if (RE2::FullMatch(text, SlugPattern())) return nullptr;
  return base::errors::New(fmt::format(
      "the slug {} must be lowercase letters, digits and single hyphens", proto::runtime::Quote(text)));
}

}  // namespace pinward::check
