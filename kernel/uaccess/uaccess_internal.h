// Test switches of the user-copy model (not API).
#pragma once

namespace ksim {
// Forces the pipe route (true) or lets the model pick again (false).
void uaccess_use_pipe(bool on);
bool uaccess_uses_pipe();
}
