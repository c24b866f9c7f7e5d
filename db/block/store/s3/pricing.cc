#include "db/block/store/s3/pricing.h"

#include <cmath>

namespace db::block::store::s3 {

base::errors::Error Validate(const Pricing* p) {
  if (!p) return nullptr;
  const std::pair<const char*, double> prices[] = {{"storage", p->storage_gb_month},
                                                   {"egress", p->egress_gb},
                                                   {"class A", p->class_a_per_million},
                                                   {"class B", p->class_b_per_million}};
  for (const auto& [name, v] : prices) {
    if (!std::isfinite(v) || v < 0) {
      return base::errors::Errorf("{} price must be a finite number of at least zero", name);
    }
  }
  return nullptr;
}

}  // namespace db::block::store::s3
