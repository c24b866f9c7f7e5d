#include "bus/directive/directive.h"

#include <cstdio>

namespace bus::directive {

namespace {
const base::context::Key<Origin> kOriginKey("directive-origin");
}  // namespace

Origin OriginFromContext(const Context& ctx) {
  const Origin* o = ctx.Value(kOriginKey);
  return o ? *o : Origin{};
}

Context WithOrigin(const Context& ctx, Origin origin) {
  return base::context::WithValue(ctx, kOriginKey, std::move(origin));
}

Context WithOriginController(const Context& ctx, std::string controller_id) {
  Origin o = OriginFromContext(ctx);
  o.ControllerID = std::move(controller_id);
  return WithOrigin(ctx, std::move(o));
}

Context WithConfigKey(const Context& ctx, std::string config_key) {
  Origin o = OriginFromContext(ctx);
  o.ConfigKey = std::move(config_key);
  return WithOrigin(ctx, std::move(o));
}

Error PanicToError(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const Panic& p) {
    return p.error() ? p.error() : base::errors::New("panic");
  } catch (const std::exception& e) {
    return base::errors::New(e.what());
  } catch (...) {
    return base::errors::New("panic");
  }
}

namespace {

// Forwards to the standard-error sink with a level of its own.
class LevelSink final : public base::log::Sink {
 public:
  explicit LevelSink(base::log::Level level) : inner_(base::log::StderrSink()) { SetLevel(level); }
  void Write(base::log::Level level, std::string_view message,
             std::span<const base::log::Field> fields) override {
    inner_->Write(level, message, fields);
  }

 private:
  std::shared_ptr<base::log::Sink> inner_;
};

}  // namespace

base::log::Logger NewLogger(base::log::Level level) {
  return base::log::Logger(std::make_shared<LevelSink>(level));
}

Error HandlePanic(const base::log::Logger& le, std::exception_ptr ex) {
  Error err = PanicToError(std::move(ex));
  std::fprintf(stderr, "panic: %s\n", err.Message().c_str());
  le.WithError(err).Error("callback panic");
  return err;
}

}  // namespace bus::directive
