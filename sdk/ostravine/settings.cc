// Metric and setting rules of a mod release.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "sdk/ostravine/mods.h"
#include "sdk/ostravine/text.h"

namespace ostravine {

using base::errors::Errorf;
using proto::runtime::OrDefault;

namespace {

constexpr size_t kMaxMetrics = 32;
constexpr size_t kMaxLabels = 64;
constexpr size_t kMaxSettings = 64;
constexpr size_t kMaxSettingLabelBytes = 64;
constexpr size_t kMaxSectionBytes = 64;
constexpr size_t kMaxChoices = 64;
constexpr size_t kMaxChoiceLabelBytes = 64;
constexpr double kStepTolerance = 1e-9;

const RE2& MetricNamePattern() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_.]{0,63}");
  return re;
}
const RE2& ShortWordPattern() {
  static const RE2 re("[A-Za-z0-9_.-]{1,32}");
  return re;
}
const RE2& SettingKeyPattern() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]{0,63}");
  return re;
}
const RE2& KeyValuePattern() {
  static const RE2 re("[a-z0-9_]{0,16}");
  return re;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

// A 64-bit float from text: an optional sign, decimal or hexadecimal ("0x1p-2") digits with an
// optional point and exponent, underscores between digits, or "inf", "infinity" and "nan" in any
// case. None for bad syntax and for values too large for 64 bits.
std::optional<double> ParseFloat(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualsFold(s, "inf") || EqualsFold(s, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (EqualsFold(s, "nan")) return std::nan("");
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  std::string digits;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !IsDigit(s[i - 1], hex) || !IsDigit(s[i + 1], hex))
        return std::nullopt;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty() || !(IsDigit(digits[0], hex) || digits[0] == '.')) return std::nullopt;
  double v = 0;
  const char* end = digits.data() + digits.size();
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, fmt);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero (or a subnormal); too large is refused.
    std::string full = (hex ? "0x" : "") + digits;
    v = std::strtod(full.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

Error ValidateMetric(const ModMetric& m) {
  const std::string name = text::Q(m.name);
  if (!text::Matches(MetricNamePattern(), m.name))
    return Errorf(
        "metric {} name must be up to 64 letters, digits, underscores and dots, starting with a "
        "letter or underscore",
        name);
  if (m.kind < MOD_METRIC_KIND_COUNT || m.kind > MOD_METRIC_KIND_MAX)
    return Errorf("metric {} kind must be KIND_COUNT, KIND_SUM or KIND_MAX", name);
  if (m.labels.size() > kMaxLabels)
    return Errorf("metric {} lists more than {} labels", name, kMaxLabels);
  std::set<std::string_view> seen;
  for (const std::string& label : m.labels) {
    if (!text::Matches(ShortWordPattern(), label))
      return Errorf("metric {} label {} must be a short word", name, text::Q(label));
    if (!seen.insert(label).second)
      return Errorf("metric {} lists label {} twice", name, text::Q(label));
  }
  return nullptr;
}

}  // namespace

Error ValidateMetrics(const List<ModMetric>& metrics) {
  if (metrics.size() > kMaxMetrics)
    return Errorf("mod.json declares more than {} metrics", kMaxMetrics);
  std::set<std::string_view> names;
  for (const auto& owned : metrics) {
    const ModMetric& m = owned.value_or_default();
    if (Error err = ValidateMetric(m)) return err;
    if (!names.insert(m.name).second)
      return Errorf("mod.json declares metric {} twice", text::Q(m.name));
  }
  return nullptr;
}

bool Labeled(const ModMetric* metric, std::string_view label) {
  const ModMetric& m = OrDefault(metric);
  if (m.labels.empty()) return label.empty();
  for (const std::string& l : m.labels)
    if (l == label) return true;
  return false;
}

double Combine(ModMetricKind kind, double a, double b) {
  if (kind != MOD_METRIC_KIND_MAX) return a + b;
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == 0 && b == 0) return 0.0;  // +0 of the two zeros
  return std::max(a, b);
}

const ModMetric* Metric(const ModRelease* r, std::string_view name) {
  for (const auto& m : OrDefault(r).metrics)
    if (m.value_or_default().name == name) return &m.value_or_default();
  return nullptr;
}

std::vector<EventModMetricTotal> DeclaredTotals(const ModRelease* r,
                                                const List<ModMetricTotal>& totals) {
  std::vector<EventModMetricTotal> out;
  for (const auto& owned : totals) {
    const ModMetricTotal& t = owned.value_or_default();
    const ModMetric* m = Metric(r, t.name);
    if (!m || !Labeled(m, t.label) || !std::isfinite(t.value)) continue;
    EventModMetricTotal& e = out.emplace_back();
    e.name = t.name;
    e.label = t.label;
    e.value = t.value;
  }
  return out;
}

Error ValidateSettings(const List<ModSetting>& settings) {
  if (settings.size() > kMaxSettings)
    return Errorf("mod.json declares more than {} settings", kMaxSettings);
  std::set<std::string_view> keys;
  for (const auto& owned : settings) {
    const ModSetting& s = owned.value_or_default();
    if (Error err = Validate(&s)) return err;
    if (!keys.insert(s.key).second)
      return Errorf("mod.json declares setting {} twice", text::Q(s.key));
  }
  return nullptr;
}

Error Validate(const ModSetting* setting) {
  const ModSetting& s = OrDefault(setting);
  const std::string key = text::Q(s.key);
  if (!text::Matches(SettingKeyPattern(), s.key))
    return Errorf("setting {} key must be a plain identifier", key);
  if (s.label.empty() || s.label.size() > kMaxSettingLabelBytes)
    return Errorf("setting {} needs a label of at most {} bytes", key, kMaxSettingLabelBytes);
  if (s.section.size() > kMaxSectionBytes || s.group.size() > kMaxSectionBytes)
    return Errorf("setting {} section and group are at most {} bytes", key, kMaxSectionBytes);
  switch (s.kind) {
    case MOD_SETTING_KIND_CHOICE: {
      if (s.choices.empty() || s.choices.size() > kMaxChoices)
        return Errorf("setting {} lists 1 to {} choices", key, kMaxChoices);
      std::set<std::string_view> values;
      for (const auto& owned : s.choices) {
        const ModSettingChoice& c = owned.value_or_default();
        if (!text::Matches(ShortWordPattern(), c.value) || c.label.size() > kMaxChoiceLabelBytes)
          return Errorf("setting {} choice {} must be a short word with a short label", key,
                        text::Q(c.value));
        if (!values.insert(c.value).second)
          return Errorf("setting {} lists choice {} twice", key, text::Q(c.value));
      }
      break;
    }
    case MOD_SETTING_KIND_SWITCH:
      break;
    case MOD_SETTING_KIND_NUMBER:
      if (!(s.min < s.max) || s.step < 0)
        return Errorf("setting {} needs a min below its max and a step of zero or more", key);
      break;
    case MOD_SETTING_KIND_KEY:
      if (s.default_value.empty()) return Errorf("setting {} needs a default key", key);
      break;
    default:
      return Errorf("setting {} kind must be KIND_CHOICE, KIND_SWITCH, KIND_NUMBER or KIND_KEY",
                    key);
  }
  if (!Canonical(&s, s.default_value))
    return Errorf("setting {} default {} is not one of its values", key, text::Q(s.default_value));
  return nullptr;
}

std::optional<std::string> Canonical(const ModSetting* setting, std::string_view value) {
  const ModSetting& s = OrDefault(setting);
  switch (s.kind) {
    case MOD_SETTING_KIND_CHOICE:
      for (const auto& c : s.choices)
        if (c.value_or_default().value == value) return std::string(value);
      return std::nullopt;
    case MOD_SETTING_KIND_SWITCH:
      if (auto b = ParseBool(value)) return *b ? "true" : "false";
      return std::nullopt;
    case MOD_SETTING_KIND_NUMBER: {
      auto v = ParseFloat(value);
      if (!v || std::isnan(*v) || !(s.min <= *v && *v <= s.max)) return std::nullopt;
      if (s.step > 0) {
        double q = (*v - s.min) / s.step;
        if (std::fabs(q - std::round(q)) > kStepTolerance) return std::nullopt;
      }
      return text::ShortestNumber(*v);
    }
    case MOD_SETTING_KIND_KEY:
      if (text::Matches(KeyValuePattern(), value)) return std::string(value);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

const ModSetting* Setting(const ModRelease* r, std::string_view key) {
  for (const auto& s : OrDefault(r).settings)
    if (s.value_or_default().key == key) return &s.value_or_default();
  return nullptr;
}

std::map<std::string, std::string> SettingValues(
    const ModRelease* r, const std::map<std::string, std::string>* submitted) {
  std::map<std::string, std::string> out;
  for (const auto& owned : OrDefault(r).settings) {
    const ModSetting& s = owned.value_or_default();
    std::optional<std::string> value;
    if (submitted) {
      if (auto it = submitted->find(s.key); it != submitted->end())
        value = Canonical(&s, it->second);
    }
    out[s.key] = value ? *value : s.default_value;
  }
  return out;
}

std::optional<ModMetricKind> MetricKindByShortName(std::string_view name) {
  if (name == "KIND_COUNT") return MOD_METRIC_KIND_COUNT;
  if (name == "KIND_SUM") return MOD_METRIC_KIND_SUM;
  if (name == "KIND_MAX") return MOD_METRIC_KIND_MAX;
  return std::nullopt;
}

std::optional<ModSettingKind> SettingKindByShortName(std::string_view name) {
  if (name == "KIND_CHOICE") return MOD_SETTING_KIND_CHOICE;
  if (name == "KIND_SWITCH") return MOD_SETTING_KIND_SWITCH;
  if (name == "KIND_NUMBER") return MOD_SETTING_KIND_NUMBER;
  if (name == "KIND_KEY") return MOD_SETTING_KIND_KEY;
  return std::nullopt;
}

std::optional<ModPlacement> PlacementByShortName(std::string_view name) {
  if (name.empty() || name == "dedicatedAllowed") return MOD_PLACEMENT_DEDICATED_ALLOWED;
  if (name == "dedicatedOnly") return MOD_PLACEMENT_DEDICATED_ONLY;
  return std::nullopt;
}

}  // namespace ostravine
