#include "db/block/store/s3/lookup/lookup.h"

#include "base/conn/conn.h"
#include "db/block/store/factory.h"
#include "db/dex/dex.h"

namespace db::block::store::s3::lookup {

namespace errors = base::errors;

const Error ErrEmptyBucketID = errors::New("bucket id cannot be empty");

Error Validate(const Config* conf) {
  if (!conf || conf->bucket_id.empty()) return ErrEmptyBucketID;
  auto url = ParseURL(conf);
  return url ? Error() : url.error();
}

Result<std::optional<platform::http::Url>> ParseURL(const Config* conf) {
  if (!conf || conf->url.empty()) return std::optional<platform::http::Url>();
  auto url = platform::http::ParseUrl(conf->url);
  if (!url) return errors::Fail(url.error());
  return std::optional<platform::http::Url>(std::move(*url));
}

namespace {

// base with one more path segment, with exactly one slash before it; query and fragment stay.
std::string JoinSegment(const platform::http::Url& base, const std::string& segment) {
  std::string rest = base.rest;
  size_t end = rest.find_first_of("?#");
  std::string path = rest.substr(0, end);
  std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  while (!path.empty() && path.back() == '/') path.pop_back();
  platform::http::Url out = base;
  out.rest = path + "/" + segment + tail;
  return out.String();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads the whole body, up to limit bytes.
Result<std::string> ReadBody(platform::http::Body& body, size_t limit) {
  std::string out;
  uint8_t buf[32768];
  for (;;) {
    auto r = body.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (out.size() > limit) {
      return errors::Fail(errors::Errorf("response body exceeds {} bytes", limit));
    }
    if (r.err == base::conn::Eof()) return out;
    if (r.err) return errors::Fail(r.err);
  }
}

class FetchResolver final : public bus::directive::Resolver {
 public:
  FetchResolver(std::shared_ptr<Controller> c, bool skip, dex::LookupBlockFromNetworkPtr d)
      : c_(std::move(c)), skip_(skip), d_(std::move(d)) {}
  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& h) override {
    h->ClearValues();
    static const BlockRef kEmpty;
    const BlockRef* ref = d_->LookupBlockFromNetworkRef();
    auto got = c_->GetBlockFromService(ctx, ref ? *ref : kEmpty);
    if (got && !got->found && skip_) return nullptr;
    if (!got) {
      h->AddValue(bus::directive::MakeValue(
          std::make_shared<const dex::LookupBlockFromNetworkValue>(got.error())));
      return got.error();
    }
    h->AddValue(bus::directive::MakeValue(std::make_shared<const dex::LookupBlockFromNetworkValue>(
        std::move(got->data), std::vector<proto::runtime::Owned<BlockRef>>{}, false)));
    return nullptr;
  }

 private:
  std::shared_ptr<Controller> c_;
  bool skip_;
  dex::LookupBlockFromNetworkPtr d_;
};

}  // namespace

Controller::Controller(std::optional<base::log::Logger> le, Config conf,
                       platform::http::Client* client)
    : le_(std::move(le)), conf_(std::move(conf)), client_(client) {}

bus::controller::Info Controller::GetControllerInfo() const {
  return bus::controller::NewInfo(std::string(kConfigID),
                                  bus::controller::MustParseVersion(kVersion),
                                  "lookup blocks via s3 http");
}

Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const bus::directive::InstancePtr& inst) {
  std::vector<bus::directive::ResolverPtr> out;
  auto d = std::dynamic_pointer_cast<const dex::LookupBlockFromNetwork>(inst->GetDirective());
  if (!d || d->LookupBlockFromNetworkBucketId().empty() ||
      d->LookupBlockFromNetworkBucketId() != conf_.bucket_id) {
    return out;
  }
  out.push_back(
      std::make_shared<FetchResolver>(shared_from_this(), conf_.skip_not_found, std::move(d)));
  return out;
}

Result<Controller::Fetched> Controller::GetBlockFromService(const Context& ctx,
                                                            const BlockRef& ref) {
  auto base = ParseURL(&conf_);
  if (!base) return errors::Fail(base.error());
  // A configuration without a base URL answers every lookup with this error.
  if (!*base) return errors::Fail(errors::New("no url configured"));
  auto req =
      platform::http::NewRequestWithContext(ctx, "GET", JoinSegment(**base, MarshalString(&ref)));
  if (!req) return errors::Fail(req.error());
  auto res = util::httplog::DoRequest(le_ ? &*le_ : nullptr, client_, *req, conf_.verbose);
  if (res.err) return errors::Fail(res.err);
  auto& resp = *res.response;
  auto body = ReadBody(*resp.body, kMaxBodySize);
  (void)resp.body->Close();
  if (!body) return errors::Fail(body.error());
  switch (resp.status_code) {
    case 200:
      if (body->empty()) return Fetched{};
      if (Error e = VerifyData(&ref, *body, true)) return errors::Fail(e);
      return Fetched{std::move(*body), true};
    case 404:
      return Fetched{};
    case 403:
      return errors::Fail(errors::New(resp.status));
    case 500:
      return errors::Fail(errors::Errorf("service returned internal error: {}", TrimSpace(*body)));
    default:
      return errors::Fail(
          errors::Errorf("unexpected response status: {}: {}", resp.status_code, resp.status));
  }
}

bus::controller::FactoryPtr NewFactory() {
  return std::make_shared<ConfigFactory<LookupConfig>>(
      kConfigID, kVersion,
      [](const Context&, const Config& conf,
         const bus::controller::ConstructOpts& opts) -> Result<bus::controller::ControllerPtr> {
        return bus::controller::ControllerPtr(
            std::make_shared<Controller>(opts.Logger, conf, nullptr));
      });
}

}  // namespace db::block::store::s3::lookup
