// A host built without the compiled page bundle serves the bundle folder instead.
#include "core/bundle_table.hpp"

namespace tarnholm::host {
const BundleTable* embedded_bundle_table() noexcept { return nullptr; }
}  // namespace tarnholm::host
