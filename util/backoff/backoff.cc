#include "util/backoff/backoff.h"

#include <random>

namespace util::backoff {

using std::chrono::nanoseconds;

const base::errors::Error ErrEmptyBackoff = base::errors::New("backoff must be set");

namespace {

constexpr int64_t kMs = 1'000'000;

double Uniform01() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

class ConstantBackOff final : public BackOff {
 public:
  explicit ConstantBackOff(nanoseconds interval) : interval_(interval) {}
  nanoseconds NextBackOff() override { return interval_; }
  void Reset() override {}

 private:
  nanoseconds interval_;
};

class ExponentialBackOff final : public BackOff {
 public:
  ExponentialBackOff(const Exponential& e, Clock clock) : clock_(std::move(clock)) {
    initial_ = e.initial_interval ? e.initial_interval * kMs : 800 * kMs;
    multiplier_ = e.multiplier == 0 ? static_cast<double>(1.8f) : static_cast<double>(e.multiplier);
    max_interval_ = e.max_interval ? e.max_interval * kMs : 20'000 * kMs;
    randomization_ = static_cast<double>(e.randomization_factor);
    max_elapsed_ = static_cast<int64_t>(e.max_elapsed_time) * kMs;
    Reset();
  }

  nanoseconds NextBackOff() override {
    int64_t elapsed = (clock_() - start_).count();
    int64_t delay = current_;
    if (randomization_ != 0) {
      double delta = randomization_ * static_cast<double>(current_);
      double low = static_cast<double>(current_) - delta;
      double high = static_cast<double>(current_) + delta;
      delay = static_cast<int64_t>(low + Uniform01() * (high - low));
    }
    if (static_cast<double>(current_) >= static_cast<double>(max_interval_) / multiplier_) {
      current_ = max_interval_;
    } else {
      current_ = static_cast<int64_t>(static_cast<double>(current_) * multiplier_);
    }
    if (max_elapsed_ != 0 && max_elapsed_ < elapsed + delay) return kStop;
    return nanoseconds(delay);
  }

  void Reset() override {
    current_ = initial_;
    start_ = clock_();
  }

 private:
  Clock clock_;
  int64_t initial_;
  double multiplier_;
  int64_t max_interval_;
  double randomization_;
  int64_t max_elapsed_;
  int64_t current_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::unique_ptr<BackOff> Construct(const Backoff* b) {
  return Construct(b, [] { return std::chrono::steady_clock::now(); });
}

std::unique_ptr<BackOff> Construct(const Backoff* b, Clock clock) {
  const Backoff& rec = proto::runtime::OrDefault(b);
  if (rec.backoff_kind == BackoffKind_CONSTANT) {
    uint32_t ms = rec.GetConstant().GetInterval();
    return std::make_unique<ConstantBackOff>(nanoseconds((ms ? ms : 5000) * kMs));
  }
  return std::make_unique<ExponentialBackOff>(rec.GetExponential(), std::move(clock));
}

bool GetEmpty(const Backoff* b) { return b == nullptr || b->backoff_kind == BackoffKind_UNKNOWN; }

base::errors::Error Validate(BackoffKind kind) {
  switch (kind) {
    case BackoffKind_UNKNOWN:
    case BackoffKind_EXPONENTIAL:
    case BackoffKind_CONSTANT:
      return nullptr;
  }
  return base::errors::Errorf("unknown backoff kind: {}", String(kind));
}

base::errors::Error Validate(const Backoff* b, bool allow_empty) {
  if (GetEmpty(b)) return allow_empty ? nullptr : ErrEmptyBackoff;
  return Validate(b->backoff_kind);
}

}  // namespace util::backoff
