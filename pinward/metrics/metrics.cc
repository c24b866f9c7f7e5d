#include "pinward/metrics/metrics.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "proto/runtime/format.h"

namespace pinward::metrics {

using base::errors::Error;
using proto::runtime::Quote;
using src::wasm::metrics::Metric;

constexpr size_t kMaxMetrics = 32;
constexpr size_t kMaxLabels = 64;

namespace {

const RE2& MetricNamePattern() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_.]{0,63}");
  return re;
}
const RE2& MetricLabelPattern() {
  static const RE2 re("[A-Za-z0-9_.-]{1,32}");
  return re;
}

Error MetricFault(const std::string& name, std::string_view what) {
  return base::errors::New(fmt::format("metric {} {}", Quote(name), what));
}

}  // namespace

Error validate(const Metric* metric) {
  const Metric& m = proto::runtime::OrDefault(metric);
  if (!RE2::FullMatch(m.name, MetricNamePattern())) {
    return MetricFault(m.name,
                       "name must be up to 64 letters, digits, underscores and dots, starting with "
                       "a letter or underscore");
  }
  if (m.kind != Metric::KIND_COUNT && m.kind != Metric::KIND_SUM && m.kind != Metric::KIND_MAX) {
    return MetricFault(m.name, "kind must be KIND_COUNT, KIND_SUM or KIND_MAX");
  }
  if (m.labels.size() > kMaxLabels) {
    return MetricFault(m.name, fmt::format("lists more than {} labels", kMaxLabels));
  }
  for (size_t i = 0; i < m.labels.size(); i++) {
    const std::string& label = m.labels[i];
    if (!RE2::FullMatch(label, MetricLabelPattern())) {
      return MetricFault(m.name, fmt::format("label {} must be a short word", Quote(label)));
    }
    for (size_t j = 0; j < i; j++) {
      if (m.labels[j] == label) {
        return MetricFault(m.name, fmt::format("lists label {} twice", Quote(label)));
      }
    }
  }
  return nullptr;
}

Error Validate(const src::wasm::ModManifest* manifest) {
  const auto& list = proto::runtime::OrDefault(manifest).metrics;
  if (list.size() > kMaxMetrics) {
    return base::errors::New(fmt::format("mod.json declares more than {} metrics", kMaxMetrics));
  }
  for (size_t i = 0; i < list.size(); i++) {
    if (Error err = validate(list[i].get())) return err;
    const std::string& name = list[i].value_or_default().name;
    for (size_t j = 0; j < i; j++) {
      if (list[j].value_or_default().name == name) {
        return base::errors::New(fmt::format("mod.json declares metric {} twice", Quote(name)));
      }
    }
  }
  return nullptr;
}

}  // namespace pinward::metrics
