// Creation of the snapshot store.
#include "snapshot_store.hpp"

#include <utility>

namespace qorvex {

SnapshotStore snapshot_store_new(std::string scope) {
  SnapshotStore store;
  store.scope = std::move(scope);
  return store;
}

}  // namespace qorvex
