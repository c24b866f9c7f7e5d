#include "kiln/plugin/host/logs/hub.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <utility>

#include "proto/runtime/format.h"

namespace kiln::plugin::host::logs {

namespace {

using Clock = std::chrono::system_clock;

// What an event costs the window beyond its texts: the record, its map nodes, the timestamp.
constexpr size_t kHubEventOverhead = 128;
constexpr size_t kHubFieldOverhead = 64;

size_t HubEventBytes(const StructuredLogEvent& e) {
  size_t n = kHubEventOverhead + e.plugin_id.size() + e.instance_key.size() + e.message.size() +
             e.unknown_fields_.size();
  for (const auto& [k, v] : e.fields) n += kHubFieldOverhead + k.size() + v.size();
  return n;
}

// A locale whose character classes follow Unicode, made once; null when the system has none.
locale_t HubUnicodeLocale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    return l;
  }();
  return loc;
}

// The text lowered by Unicode case rules, code point by code point; bytes that are not valid
// UTF-8 stay as they are.
std::string HubLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = HubUnicodeLocale();
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + ('a' - 'A') : b0);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len =
        proto::runtime::DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i,
                                   s.size() - i, &cp);
    if (len == 0) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    const char32_t lower =
        loc != locale_t(0) ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    proto::runtime::AppendUtf8(out, lower);
    i += len;
  }
  return out;
}

bool HubEventContains(const StructuredLogEvent& e, std::string_view lowered) {
  if (HubLower(e.message).find(lowered) != std::string::npos) return true;
  for (const auto& [k, v] : e.fields) {
    if (HubLower(k).find(lowered) != std::string::npos) return true;
    if (HubLower(v).find(lowered) != std::string::npos) return true;
  }
  return false;
}

template <class T>
bool HubContains(const std::vector<T>& list, const T& v) {
  for (const T& x : list) {
    if (x == v) return true;
  }
  return false;
}

proto::runtime::Owned<StructuredLogFilter> HubCopy(const StructuredLogFilter* f) {
  return f ? proto::runtime::Owned<StructuredLogFilter>(*f) : nullptr;
}
proto::runtime::Owned<StructuredLogRange> HubCopy(const StructuredLogRange* r) {
  return r ? proto::runtime::Owned<StructuredLogRange>(*r) : nullptr;
}

}  // namespace

const Error& ErrNilEvent() {
  static const Error err = base::errors::New("structured log event cannot be nil");
  return err;
}

HubOption WithClock(std::function<Clock::time_point()> now) {
  return [now = std::move(now)](Hub& h) { h.now_ = now; };
}
HubOption WithRetainedEventLimit(uint32_t limit) {
  return [limit](Hub& h) { h.retained_event_limit_ = limit; };
}
HubOption WithRetainedByteLimit(size_t limit) {
  return [limit](Hub& h) { h.retained_byte_limit_ = limit; };
}

std::shared_ptr<Hub> NewHub(std::vector<HubOption> options) {
  std::shared_ptr<Hub> hub(new Hub());
  for (const HubOption& opt : options) {
    if (opt) opt(*hub);
  }
  if (!hub->now_) hub->now_ = [] { return Clock::now(); };
  return hub;
}

bool MatchesFilter(const StructuredLogFilter* f, const StructuredLogEvent& e) {
  if (!f) return true;
  if (!f->plugin_ids.empty() && !HubContains(f->plugin_ids, e.plugin_id)) return false;
  if (!f->instance_keys.empty() && !HubContains(f->instance_keys, e.instance_key)) return false;
  if (!f->streams.empty() && !HubContains(f->streams, e.stream)) return false;
  if (f->min_level != STRUCTURED_LOG_LEVEL_UNSPECIFIED &&
      static_cast<int32_t>(e.level) < static_cast<int32_t>(f->min_level)) {
    return false;
  }
  for (const auto& [k, v] : f->fields) {
    auto it = e.fields.find(k);
    const std::string_view have = it == e.fields.end() ? std::string_view() : it->second;
    if (have != v) return false;
  }
  if (!f->search_text.empty()) {
    const std::string lowered = HubLower(f->search_text);
    if (!lowered.empty() && !HubEventContains(e, lowered)) return false;
  }
  return true;
}

Result<EmitStructuredLogResponse> Hub::Emit(const StructuredLogEvent* event) {
  if (!event) return base::errors::Fail(ErrNilEvent());
  // The size is known before anything is copied, so an event too large for the window is never
  // copied into it.
  const size_t bytes = HubEventBytes(*event);
  const bool fits = bytes <= retained_byte_limit_;
  EmitStructuredLogResponse resp;
  auto lock = bcast_.Lock();
  const uint64_t seq = ++next_sequence_;
  const auto since_epoch = now_().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto& ts = resp.timestamp.emplace();
  ts.seconds = secs.count();
  ts.nanos =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs)
                               .count());
  resp.sequence = seq;

  const bool retain = retained_event_limit_ != 0 && !views_.empty() && fits;
  const bool follow = follow_view_count_ != 0 && fits;
  if (retain || follow) {
    auto copy = std::make_shared<StructuredLogEvent>(*event);
    copy->sequence = seq;
    copy->timestamp = resp.timestamp;
    const Held held{std::move(copy), bytes};
    if (retain) {
      retained_.push_back(held);
      retained_bytes_ += bytes;
      while (retained_.size() > retained_event_limit_ || retained_bytes_ > retained_byte_limit_) {
        retained_bytes_ -= retained_.front().bytes;
        retained_.pop_front();
      }
    }
    if (follow) {
      for (View* v : views_) {
        if (!v->Following() || !MatchesFilter(v->filter_.get(), *held.event)) continue;
        if (retained_event_limit_ != 0) {
          v->state_ = SelectLocked(v->filter_.get(), v->range_.get());
          v->Notify();
        } else if (AppendFollowEventLocked(*v, held)) {
          v->Notify();
        }
      }
    }
  }
  lock.Broadcast();
  return resp;
}

Hub::Selection Hub::SelectLocked(const StructuredLogFilter* filter,
                                 const StructuredLogRange* range) const {
  Selection sel;
  const uint64_t after = range ? range->after_sequence : 0;
  const uint32_t limit = range ? range->limit : 0;
  const bool tail = range && range->tail;
  sel.events.reserve(limit != 0 && !tail ? std::min<size_t>(limit, retained_.size())
                                         : retained_.size());
  for (const Held& h : retained_) {
    if (!MatchesFilter(filter, *h.event)) continue;
    if (after != 0 && h.event->sequence <= after) {
      ++sel.dropped;
      continue;
    }
    if (limit != 0 && !tail && sel.events.size() >= limit) continue;
    sel.events.push_back(h);
  }
  if (limit != 0 && tail && sel.events.size() > limit) {
    const size_t cut = sel.events.size() - limit;
    sel.events.erase(sel.events.begin(), sel.events.begin() + static_cast<std::ptrdiff_t>(cut));
    sel.dropped += cut;
  }
  for (const Held& h : sel.events) sel.bytes += h.bytes;
  return sel;
}

StructuredLogState Hub::Materialize(const StructuredLogFilter* filter,
                                    const StructuredLogRange* range, const Selection& sel) {
  StructuredLogState st;
  st.filter = HubCopy(filter);
  st.range = HubCopy(range);
  st.events.reserve(sel.events.size());
  for (const Held& h : sel.events) st.events.emplace_back(*h.event);
  st.dropped_event_count = sel.dropped;
  return st;
}

bool Hub::AppendFollowEventLocked(View& v, const Held& held) {
  const uint64_t after = v.range_ ? v.range_->after_sequence : 0;
  if (held.event->sequence <= after) return false;
  const uint32_t limit = v.range_ ? v.range_->limit : 0;
  const bool tail = v.range_ && v.range_->tail;
  auto& events = v.state_.events;
  if (limit != 0 && events.size() >= limit && !tail) return false;
  events.push_back(held);
  v.state_.bytes += held.bytes;
  // Cut from the front past the limit (tail) and past the byte budget, counting what is cut.
  size_t cut = 0;
  size_t cut_bytes = 0;
  while (cut < events.size() && ((limit != 0 && events.size() - cut > limit) ||
                                 v.state_.bytes - cut_bytes > retained_byte_limit_)) {
    cut_bytes += events[cut].bytes;
    ++cut;
  }
  if (cut > 0) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut));
    v.state_.bytes -= cut_bytes;
    v.state_.dropped += cut;
  }
  return true;
}

StructuredLogState Hub::Snapshot(const StructuredLogFilter* filter,
                                 const StructuredLogRange* range) {
  auto lock = bcast_.Lock();
  return Materialize(filter, range, SelectLocked(filter, range));
}

std::shared_ptr<View> Hub::OpenView(const StructuredLogFilter* filter,
                                    const StructuredLogRange* range) {
  std::shared_ptr<View> v(new View(shared_from_this()));
  auto lock = bcast_.Lock();
  v->filter_ = HubCopy(filter);
  v->range_ = HubCopy(range);
  v->state_ = SelectLocked(filter, range);
  views_.insert(v.get());
  if (v->Following()) ++follow_view_count_;
  lock.Broadcast();
  return v;
}

void Hub::ReleaseView(View& v) {
  auto lock = bcast_.Lock();
  if (v.released_) return;
  v.released_ = true;
  views_.erase(&v);
  if (v.Following()) --follow_view_count_;
  if (views_.empty()) {
    std::deque<Held>().swap(retained_);
    retained_bytes_ = 0;
  }
  v.CloseUpdates();
  lock.Broadcast();
}

size_t Hub::RetainedCountForTest() {
  auto lock = bcast_.Lock();
  return retained_.size();
}

uint64_t Hub::FollowViewCountForTest() {
  auto lock = bcast_.Lock();
  return follow_view_count_;
}

View::View(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

View::~View() { Release(); }

StructuredLogState View::Snapshot() {
  auto lock = hub_->bcast_.Lock();
  return Hub::Materialize(filter_.get(), range_.get(), state_);
}

StructuredLogState View::Set(const StructuredLogFilter* filter, const StructuredLogRange* range) {
  auto lock = hub_->bcast_.Lock();
  const bool was_following = Following();
  filter_ = HubCopy(filter);
  range_ = HubCopy(range);
  if (!released_ && was_following != Following()) {
    if (Following()) {
      ++hub_->follow_view_count_;
    } else {
      --hub_->follow_view_count_;
    }
  }
  state_ = hub_->SelectLocked(filter_.get(), range_.get());
  Notify();
  lock.Broadcast();
  return Hub::Materialize(filter_.get(), range_.get(), state_);
}

void View::Release() { hub_->ReleaseView(*this); }

void View::Notify() {
  // A full mailbox already holds a notice; a closed one takes none.
  (void)mailbox_.TrySend(ViewNotice{});
}

void View::CloseUpdates() { (void)mailbox_.Close(); }

}  // namespace kiln::plugin::host::logs
