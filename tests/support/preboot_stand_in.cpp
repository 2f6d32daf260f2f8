// The test build links the key-confirmed operations, which call the pre-boot
// installation. Until that is part of the build, this weak stand-in fills
// the symbol; the real definition, once linked, takes its place. A test that
// reaches it fails with this text instead of passing by accident.
#include "tasks/bodies.hpp"

namespace kv {

[[gnu::weak]] Result<TaskMessage> install_preboot(const DriveEntry&, const DrivePassword&, ProgressText&) {
    return fail("install_preboot stand-in of the test build: the pre-boot installation is not linked.");
}

}  // namespace kv
