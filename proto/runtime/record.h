// The record runtime: what every generated record is built on. See proto/README.md for the design.
//
//   Message      the abstract record interface (binary, JSON, text, copy, equality, reset).
//   Owned<T>     a nullable, deep-copying owner of a nested record (absent = null).
//   Map<K, V>    a map field: a sorted map that also knows whether it is present when empty.
//   EnumDesc     an enumeration's value-to-name and name-to-value tables.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/runtime/wire.h"
#include "base/errors/errors.h"

namespace proto::runtime {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

class JsonWriter;
class JsonReader;
class TextWriter;

struct JsonWriteOptions {
  enum class Enums : uint8_t {
    kRecordDefault,  // as the record family writes them by default
    kNumbers,
    kNames,
  };
  Enums enums = Enums::kRecordDefault;
  // Paths of fields (JSON names joined by ".") written even at their zero value: a zero scalar as
  // its value, an absent record as null, an empty list as [], an absent map as {}. Set oneofs
  // and optional scalars are written only when set.
  std::vector<std::string> field_mask;

  static JsonWriteOptions WithEnums(Enums e) {
    JsonWriteOptions o;
    o.enums = e;
    return o;
  }
};

struct JsonReadOptions {
  // Unknown enumeration names read as 0 instead of failing.
  bool discard_unknown_enums = false;
  // Syntax errors name the parser operation and show the text around the fault (see the
  // json_parser_error_context record rule); records of that family set it themselves.
  bool parser_error_context = false;
};


// The interface every generated record implements. Generated classes are final, so calls on a
// concrete record type are direct; this interface serves generic code (streams, registries).
class Message {
 public:
  virtual ~Message() = default;

  // The record's type name as used in error texts and the text form ("Backoff", "Outer_Inner").
  virtual std::string_view TypeName() const = 0;
  // The exact length of the binary form.
  virtual size_t SizeVT() const = 0;
  // Writes the binary form so that it ends just before `end`; returns its first byte. The caller
  // guarantees SizeVT() bytes of room before `end`.
  virtual uint8_t* WriteVT(uint8_t* end) const = 0;
  // Reads [p, end) into the record, merging; `depth` is the nesting budget left.
  virtual Error ReadVT(const uint8_t* p, const uint8_t* end, int depth) = 0;
  virtual void MarshalProtoJSON(JsonWriter& w) const = 0;
  virtual void UnmarshalProtoJSON(JsonReader& r) = 0;
  virtual void WriteText(TextWriter& t) const = 0;
  // Clears every field and the unknown fields.
  virtual void Reset() = 0;
  virtual std::unique_ptr<Message> CloneMessageVT() const = 0;
  // False when `other` is a record of another type.
  virtual bool EqualMessageVT(const Message& other) const = 0;
  // Whether the record's family words JSON syntax errors with their context.
  virtual bool JsonParserErrorContext() const { return false; }

  // A new buffer of exactly SizeVT() bytes holding the binary form.
  std::string MarshalVT() const;
  // Writes the binary form to the first SizeVT() bytes of buf (which must have room); returns
  // the count.
  size_t MarshalToVT(std::span<uint8_t> buf) const;
  // Writes the binary form so that it ends at the end of buf; returns the count.
  size_t MarshalToSizedBufferVT(std::span<uint8_t> buf) const;
  // The same bytes as MarshalVT: map entries are always written in key order.
  std::string MarshalDeterministicVT() const { return MarshalVT(); }
  // Reads a binary form into the record without clearing it first.
  Error UnmarshalVT(std::span<const uint8_t> data);
  Error UnmarshalVT(std::string_view data);

  // The JSON form with the record family's default settings (or the given ones).
  Result<std::string> MarshalJSON() const;
  Result<std::string> MarshalJSON(const JsonWriteOptions& options) const;
  // Reads a JSON form into the record.
  Error UnmarshalJSON(std::string_view data);
  Error UnmarshalJSON(std::string_view data, const JsonReadOptions& options);

  // The one-line text form; String returns the same.
  std::string MarshalProtoText() const;
  std::string String() const { return MarshalProtoText(); }

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Message& m) { return os << m.String(); }

// The shared empty instance of a record type, returned by getters of absent fields.
template <class T>
const T& DefaultInstance() {
  static const T* instance = new T();
  return *instance;
}

// The record p points to, or the shared empty instance when p is null.
template <class T>
const T& OrDefault(const T* p) {
  return p ? *p : DefaultInstance<T>();
}

// A nested record that may be absent. Copying copies the record (deep); moving moves the pointer.
template <class T>
class Owned {
 public:
  Owned() = default;
  Owned(std::nullptr_t) {}
  // A present record holding v.
  Owned(T v) : p_(new T(std::move(v))) {}
  Owned(const Owned& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Owned(Owned&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Owned& operator=(const Owned& o) {
    if (this != &o) {
      T* n = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = n;
    }
    return *this;
  }
  // Leaves o absent. The old record is deleted last, so o may live inside it
  // (`a = std::move(a->child)`).
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      T* old = p_;
      p_ = std::exchange(o.p_, nullptr);
      delete old;
    }
    return *this;
  }
  Owned& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  ~Owned() { delete p_; }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T* get() { return p_; }
  const T* get() const { return p_; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }

  // The record, or the shared empty instance when absent.
  const T& value_or_default() const { return p_ ? *p_ : DefaultInstance<T>(); }
  // The record, created empty when absent.
  T& get_or_create() {
    if (!p_) p_ = new T();
    return *p_;
  }
  // Replaces the record with a new empty one and returns it.
  T& emplace() {
    reset();
    p_ = new T();
    return *p_;
  }
  void reset() {
    delete p_;
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Equality of two possibly absent records: both absent, or both present and equal.
template <class T>
bool EqualOwned(const Owned<T>& a, const Owned<T>& b) {
  if (!a || !b) return !a && !b;
  return a->EqualVT(*b);
}
// Equality in lists, maps and oneofs, where an absent record counts as an empty one.
template <class T>
bool EqualOwnedOrEmpty(const Owned<T>& a, const Owned<T>& b) {
  return a.value_or_default().EqualVT(b.value_or_default());
}

// A map field. Entries are kept sorted by key (the order of the JSON and text forms, and the
// binary writer's order). A map that was read from JSON `{}` is present though empty; presence
// only matters to the JSON writer. Equality ignores presence.
template <class K, class V>
class Map : public std::map<K, V> {
 public:
  using std::map<K, V>::map;
  bool present() const { return present_ || !this->empty(); }
  void set_present(bool p = true) { present_ = p; }
  void reset() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

// ---- enumerations ----

struct EnumValue {
  int32_t number;
  std::string_view name;
};

// An enumeration's tables, built by the generator as constant arrays.
struct EnumDesc {
  std::string_view name;                 // the short name, as in "could not read X enum"
  std::span<const EnumValue> by_number;  // sorted by number; one name per number
  std::span<const EnumValue> by_name;    // sorted by name

  // The value's name, or nothing when the value has none.
  std::optional<std::string_view> Name(int32_t number) const;
  std::optional<int32_t> Number(std::string_view name) const;
  // The name, or the decimal digits for a value without a name.
  std::string NameOrNumber(int32_t number) const;
};

// Specialised by the generator for every enumeration type.
template <class E>
struct EnumTraits;

// Parses an enumeration text: a name from the table or a decimal integer that fits 32 bits.
Error ParseEnumText(const EnumDesc& desc, std::string_view text, int32_t* out);

}  // namespace proto::runtime
