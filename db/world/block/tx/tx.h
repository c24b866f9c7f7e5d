// The behaviour of world transaction records: the body that a record's tx_type selects, its
// validation, its execution against any world state, and the block references it carries.
//
// Sender: an operation record's op_sender is a peer id that nothing here verifies. ExecuteTx of
// a world-operation record applies the operation as that sender unless the operation is an
// AuthenticatedOperation; an object-operation record always applies it as op_sender when one is
// given. A caller that replays records from elsewhere must authenticate op_sender itself, or
// apply only operations that check their author.
//
// A failure raised (thrown) while an operation is looked up, decoded or applied is caught and
// returned: the raised error, else "unmarshal operation paniced" / "apply operation paniced".
// Execution has no undo: the caller discards the world transaction on failure.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "db/block/blockref.h"
#include "db/world/block/tx/tx.pb.h"
#include "db/world/registry.h"
#include "db/world/world.h"

namespace db::world::block::tx {

const Error& ErrEmptyTransaction();  // "empty transaction"

// One body, possibly absent (an absent body behaves as one with all fields empty).
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual OpOutcome ExecuteTx(const Context& ctx, const PeerID& sender, const LookupOp& lookup,
                              WorldState& ws) const = 0;
  virtual bool GetEmpty() const = 0;
  virtual TxType GetTxType() const = 0;
  virtual Error Validate() const = 0;
};
using TransactionPtr = std::unique_ptr<Transaction>;

// Values 1 to 9 and 11 pass; others fail with "operation type was not handled" wrapped with
// the value's name or digits.
Error ValidateTxType(TxType t);
// The body that tx_type selects (it reads the record, which must outlive it).
Result<TransactionPtr> LocateTx(const Tx* tx);
Error Validate(const Tx* tx);
Result<bool> GetEmpty(const Tx* tx);
// The block references the record brings into the world from outside it.
Result<std::vector<db::block::BlockRef>> PayloadRefs(const Context& ctx, const Tx* tx,
                                                     const LookupOp& lookup);
// Drops bucket_id from the root refs of create and set records (recursively in batches) that
// point into bucket_id, replacing each such ref by a copy.
void ClearBucketID(TxBatch& batch, std::string_view bucket_id);

// Body views, for callers that hold a body record on its own.
TransactionPtr BodyOf(const TxApplyWorldOp* b);
TransactionPtr BodyOf(const TxApplyObjectOp* b);
TransactionPtr BodyOf(const TxCreateObject* b);
TransactionPtr BodyOf(const TxObjectSet* b);
TransactionPtr BodyOf(const TxObjectIncRev* b);
TransactionPtr BodyOf(const TxDeleteObject* b);
TransactionPtr BodyOf(const TxRenameObject* b);
TransactionPtr BodyOf(const TxSetGraphQuad* b);
TransactionPtr BodyOf(const TxDeleteGraphQuad* b);
TransactionPtr BodyOf(const TxBatch* b);

}  // namespace db::world::block::tx
