#include "db/world/writequeue/writequeue.h"

#include <mutex>

namespace db::world::writequeue {

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, StageTotals> totals;
};

Table& Totals() {
  static Table* t = new Table();
  return *t;
}

}  // namespace

std::string_view StageName(Stage s) {
  switch (s) {
    case Stage::kWait:
      return "wait";
    case Stage::kBody:
      return "body";
    case Stage::kBatch:
      return "batch";
    case Stage::kAdmit:
      return "admit";
    case Stage::kDurable:
      return "durable";
  }
  return "";
}

std::map<std::string, StageTotals> GetStageTotals() {
  Table& t = Totals();
  std::lock_guard l(t.mu);
  return t.totals;  // records and their parts tables are values: a deep copy
}

}  // namespace db::world::writequeue
