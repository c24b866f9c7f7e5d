// Configurations: the records from which factories build controllers.
//
// A Config is a record (a generated Protocol Buffers message) together with the id of the factory
// that builds from it. Concrete configurations derive from RecordConfig, which supplies the
// record's codec operations and the common equality.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/errors/errors.h"
#include "bus/directive/directive.h"
#include "proto/runtime/record.h"

namespace bus::config {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using DebugValues = directive::DebugValues;
using Debuggable = directive::Debuggable;

class Config {
 public:
  virtual ~Config() = default;
  virtual bool EqualsConfig(const Config* other) const = 0;
  virtual std::string GetConfigID() const = 0;
  virtual Error Validate() const = 0;
  // The record behind the configuration.
  virtual proto::runtime::Message& Record() = 0;
  virtual const proto::runtime::Message& Record() const = 0;

  Result<std::string> MarshalJSON() const { return Record().MarshalJSON(); }
  std::string MarshalVT() const { return Record().MarshalVT(); }
  size_t SizeVT() const { return Record().SizeVT(); }
  void Reset() { Record().Reset(); }
  Error UnmarshalJSON(std::string_view data) { return Record().UnmarshalJSON(data); }
  Error UnmarshalVT(std::string_view data) { return Record().UnmarshalVT(data); }
};

using ConfigPtr = std::shared_ptr<Config>;

// Builds empty configurations of one id.
class Constructor : public directive::ValueBase {
 public:
  virtual ConfigPtr ConstructConfig() const = 0;
  virtual std::string GetConfigID() const = 0;
};

// The common equality: b must be a configuration of exactly type T, and both records equal.
template <class T>
bool EqualsConfig(const T* a, const Config* b) {
  if (b != nullptr && typeid(*b) != typeid(T)) return false;
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  return a->Record().EqualMessageVT(b->Record());
}

// A configuration over record R. Self is the concrete configuration type (for the equality).
template <class Self, class R>
class RecordConfig : public Config {
 public:
  RecordConfig() = default;
  explicit RecordConfig(R rec) : rec(std::move(rec)) {}

  bool EqualsConfig(const Config* other) const override {
    return config::EqualsConfig(static_cast<const Self*>(this), other);
  }
  Error Validate() const override { return nullptr; }
  proto::runtime::Message& Record() override { return rec; }
  const proto::runtime::Message& Record() const override { return rec; }

  R rec;
};

}  // namespace bus::config
