// libfido2 builds for mingw without its diagnostics (FIDO_NO_DIAGNOSTIC):
// it then logs nothing at all and has no log handler to set. The client's
// call that silences the log has nothing to do here.
#include <fido.h>

void fido_set_log_handler(fido_log_handler_t *handler) { (void)handler; }
