// Descriptors across the replacement of the process image.
#pragma once

namespace olvek {

// Note which descriptors above the standard streams the process inherited.
// Call first thing in main.
void RememberInheritedFds();

// Mark every descriptor that the process opened itself close-on-exec, so
// that a program that takes the process's place inherits only what the
// process inherited.
void CloseOwnFdsOnExec();

}  // namespace olvek
