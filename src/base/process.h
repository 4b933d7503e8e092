// Descriptors across the replacement of the process image.
#pragma once

namespace olvek {

// Note which descriptors above the standard streams the process inherited.
// Call before the process opens anything that it keeps open.
void RememberInheritedFds();

// Mark every descriptor that the process opened itself close-on-exec, so
// that a program that takes the process's place inherits only what the
// process inherited.
void CloseOwnFdsOnExec();

// Make the process non-dumpable, as ssh-agent does: no core file, and no
// debugger or /proc reader of the same user sees the token, passphrases or
// keys it holds.  A program that takes the process's place starts dumpable
// again.
void KeepMemoryPrivate();

// Let writes to a closed pipe fail instead of ending the process: failures
// to write results and messages are ignored.
void IgnoreBrokenPipes();

// Give SIGPIPE back its default action, so that a program that takes the
// process's place starts with the dispositions the process inherited.
void RestoreBrokenPipes();

}  // namespace olvek
