// LookupBlockFromNetwork: asking the bus for one block of one bucket that no local volume holds.
// Block exchange sessions, local block-store controllers and the HTTP lookup answer it, each
// with LookupBlockFromNetworkValue values: a failure, a found block, or not found here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus/directive/directive.h"
#include "db/block/block.h"
#include "db/dex/dex.pb.h"

namespace db::dex {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using db::block::BlockRef;

inline constexpr std::string_view kLookupBlockFromNetworkName = "LookupBlockFromNetwork";

// "ref cannot be empty".
extern const Error ErrEmptyRef;

class LookupBlockFromNetwork : public bus::directive::DirectiveWithSuperceeds,
                               public bus::directive::Debuggable {
 public:
  virtual const std::string& LookupBlockFromNetworkBucketId() const = 0;
  // Null when the request has none.
  virtual const BlockRef* LookupBlockFromNetworkRef() const = 0;
};

using LookupBlockFromNetworkPtr = std::shared_ptr<const LookupBlockFromNetwork>;

// The directive over a request.
LookupBlockFromNetworkPtr NewLookupBlockFromNetwork(LookupBlockFromNetworkRequest req);
LookupBlockFromNetworkPtr NewLookupBlockFromNetwork(std::string bucket_id, const BlockRef& ref);

// A block fetched from the network, or why not.
class LookupBlockFromNetworkValue {
 public:
  LookupBlockFromNetworkValue() = default;
  // A failure.
  explicit LookupBlockFromNetworkValue(Error err) : err_(std::move(err)) {}
  // A found block; refs count only when refs_known.
  LookupBlockFromNetworkValue(std::string data, std::vector<proto::runtime::Owned<BlockRef>> refs,
                              bool refs_known)
      : data_(std::move(data)), refs_(std::move(refs)), refs_known_(refs_known) {}

  // Empty when the block was not found.
  const std::string& GetData() const { return data_; }
  const Error& GetError() const { return err_; }
  const std::vector<proto::runtime::Owned<BlockRef>>& GetRefs() const { return refs_; }
  bool GetRefsKnown() const { return refs_known_; }

 private:
  Error err_;
  std::string data_;
  std::vector<proto::runtime::Owned<BlockRef>> refs_;
  bool refs_known_ = false;
};

using LookupBlockFromNetworkValuePtr = std::shared_ptr<const LookupBlockFromNetworkValue>;

// One read of a local store as a value: not found when absent, the references only when the
// store knows them complete. A read error is returned, not made a value.
Result<LookupBlockFromNetworkValuePtr> ReadLookupBlockFromNetworkValue(const Context& ctx,
                                                                       db::block::StoreOps& store,
                                                                       const BlockRef& ref);

}  // namespace db::dex
